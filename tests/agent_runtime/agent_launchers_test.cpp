/*
 * Checks how an agent's launcher is found below a runtime root. A fixture writes launcher files
 * and symbolic links into a temporary root, and the tests then ask whether a launcher is present
 * or where the codex one really lies. Link targets are written as container paths, so
 * /usr/local/pnpm stands for pnpm-home and /opt/codex-home for codex-install. The path
 * normalization and launcher table tests need no files.
 */
#include "agent_runtime/agent_launchers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

// Normalization works on the text of the path, so "/usr/local/../lib" gives "/usr/lib" without any
// of these directories having to exist. Going above the root is a failure, not clamped to "/".
TEST(NormalizeAbsolutePath, FollowsDotAndDotDotLexically) {
  struct Case {
    const char* description;
    const char* input;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"a plain path stays", "/usr/local/pnpm", fs::path("/usr/local/pnpm")},
      {"a dot is dropped", "/usr/./local", fs::path("/usr/local")},
      {"dot-dot removes the component before it", "/usr/local/../lib", fs::path("/usr/lib")},
      {"repeated slashes collapse", "//usr///lib/", fs::path("/usr/lib")},
      {"the root alone", "/", fs::path("/")},
      {"dot-dot above the root", "/..", std::nullopt},
      {"a relative path", "usr/lib", std::nullopt},
      {"an empty path", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_absolute_path(c.input), c.expected) << c.description;
}

class AgentLaunchers : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  void executable(const fs::path& relative) const { write_text(root() / relative, "#!/bin/sh\n", 0755); }
  // The target is stored as given and need not exist, which lets a test write container paths and
  // loops. The parent directories are made first because create_symlink does not make them.
  void link(const fs::path& relative, const std::string& target) const {
    fs::create_directories((root() / relative).parent_path());
    fs::create_symlink(target, root() / relative);
  }

 private:
  TempDir dir_;
};

TEST_F(AgentLaunchers, AnExecutableLauncherIsPresentAndAPlainFileIsNot) {
  executable("pnpm-home/bin/gemini");
  // Only the mode 0644 keeps pi from counting as present. For claude there is no file at all, and
  // the shell has no launcher to look for.
  write_text(root() / "pnpm-home/bin/pi", "not executable\n", 0644);
  EXPECT_TRUE(agent_launcher_present(root(), AgentKind::gemini));
  EXPECT_FALSE(agent_launcher_present(root(), AgentKind::pi));
  EXPECT_FALSE(agent_launcher_present(root(), AgentKind::claude));
  EXPECT_FALSE(agent_launcher_present(root(), AgentKind::shell));
}

TEST_F(AgentLaunchers, CodexFollowsContainerLinksBackIntoTheRuntime) {
  executable("codex-install/bin/codex-real");
  link("codex-install/bin/codex", "codex-real");
  // Two hops are needed: the container path maps to codex-install/bin/codex, whose relative target
  // codex-real is then taken from that link's own directory.
  link("pnpm-home/codex", "/opt/codex-home/bin/codex");
  EXPECT_EQ(resolve_codex_launcher(root()), root() / "codex-install/bin/codex-real");
  EXPECT_TRUE(agent_launcher_present(root(), AgentKind::codex));
}

TEST_F(AgentLaunchers, CodexLinkLoopsChainsAndForeignTargetsAreMissing) {
  // Once mapped back to pnpm-home, the two links name each other, so the search must end with
  // nullopt instead of running on.
  link("pnpm-home/codex", "/usr/local/pnpm/other");
  link("pnpm-home/other", "/usr/local/pnpm/codex");
  EXPECT_EQ(resolve_codex_launcher(root()), std::nullopt);

  TempDir chain;
  fs::create_directories(chain.path() / "pnpm-home");
  // Makes 33 links: codex names link1, link1 names link2, and so on up to link32, which names
  // link33.
  for (int i = 0; i < 33; ++i) {
    const std::string name = i == 0 ? "codex" : "link" + std::to_string(i);
    fs::create_symlink("/usr/local/pnpm/link" + std::to_string(i + 1), chain.path() / "pnpm-home" / name);
  }
  EXPECT_EQ(resolve_codex_launcher(chain.path()), std::nullopt);

  TempDir foreign;
  fs::create_directories(foreign.path() / "pnpm-home");
  // The target is outside the mapped container directories, so it counts as missing even if the
  // machine running the test has a /bin/sh.
  fs::create_symlink("/bin/sh", foreign.path() / "pnpm-home/codex");
  EXPECT_EQ(resolve_codex_launcher(foreign.path()), std::nullopt);
}

TEST(AgentLauncherTable, NamesEveryAgentButTheShell) {
  EXPECT_EQ(agent_launcher(AgentKind::pi)->relative_path, "pnpm-home/bin/pi");
  EXPECT_EQ(agent_launcher(AgentKind::claude)->display_name, "Claude Code");
  EXPECT_EQ(agent_launcher(AgentKind::codex)->relative_path, "pnpm-home/codex");
  EXPECT_EQ(agent_launcher(AgentKind::opencode)->relative_path, "opencode-install/.opencode/bin/opencode");
  // The shell yields an empty result, so callers that may pass it must test the result before
  // dereferencing it.
  EXPECT_FALSE(agent_launcher(AgentKind::shell));
}

}  // namespace
}  // namespace kiv
