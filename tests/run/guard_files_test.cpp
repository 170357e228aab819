#include "run/guard_files.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/guard_assets.h"
#include "config/load.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// A pi home and a cache directory in a temporary directory, and the configuration naming them.
class GuardFilesTest : public ::testing::Test {
 protected:
  Config config(const std::string& agents, bool pi_mount = true) {
    const std::string d = dir_.path().string();
    std::string text = "[sandbox]\nimage = \"localhost/guard-files-test:latest\"\ncontainerfile = \"" + d +
                       "/build/Containerfile\"\ncache_dir = \"" + d + "/cache\"\ngitconfig_path = \"" + d +
                       "/gitconfig\"\nauth_key = \"" + d + "/auth\"\nsign_key = \"" + d + "/sign\"\nenabled_agents = [" + agents + "]\n[clipboard]\nenabled = false\n";
    if (pi_mount) text += "[[agent_mount]]\nhost = \"" + d + "/pi\"\ncontainer = \"/home/dev/.pi\"\n";
    auto parsed = parse_config_text(text, dir_ / "config.toml");
    if (!parsed) throw std::runtime_error("the test's configuration is invalid: " + parsed.error().display());
    return *parsed;
  }

  /// The guard files present afterwards, relative to the temporary directory.
  std::vector<std::string> present() const {
    std::vector<std::string> found;
    for (const char* file : {"pi/agent/extensions/guard.ts", "pi/agent/settings.json", "cache/kiv-hooks/guard.sh",
                             "cache/kiv-hooks/.claude-plugin/plugin.json", "cache/kiv-hooks/skills/guard/SKILL.md"}) {
      if (std::filesystem::exists(dir_ / file)) found.emplace_back(file);
    }
    return found;
  }

  TempDir dir_;
};

TEST_F(GuardFilesTest, EachAgentRefreshesItsOwnGuardAndAShellPis) {
  const std::vector<std::string> pi = {"pi/agent/extensions/guard.ts", "pi/agent/settings.json"};
  const std::vector<std::string> claude = {"cache/kiv-hooks/guard.sh", "cache/kiv-hooks/.claude-plugin/plugin.json",
                                           "cache/kiv-hooks/skills/guard/SKILL.md"};
  struct Case {
    AgentKind agent;
    std::string enabled;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {AgentKind::pi, "\"pi\"", pi},
      {AgentKind::shell, "\"pi\", \"codex\"", pi},
      {AgentKind::shell, "\"codex\"", {}},
      {AgentKind::claude, "\"claude\"", claude},
      {AgentKind::codex, "\"pi\", \"claude\", \"codex\"", {}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_ / "pi");
    std::filesystem::remove_all(dir_ / "cache");
    Warnings warnings;
    write_guard_files(agent_profile(c.agent), config(c.enabled), warnings);
    EXPECT_EQ(present(), c.written) << format_agent_kind(c.agent) << " with " << c.enabled;
    EXPECT_TRUE(warnings.empty()) << format_agent_kind(c.agent);
    if (c.written == claude) {
      EXPECT_EQ(test_support::mode_of(dir_ / "cache/kiv-hooks/guard.sh"), 0755u);
    } else if (c.written == pi) {
      EXPECT_EQ(test_support::mode_of(dir_ / "pi/agent/settings.json"), 0600u);
    }
  }
}

TEST_F(GuardFilesTest, ProblemsAreWarnings) {
  Warnings no_mount;
  write_guard_files(agent_profile(AgentKind::pi), config("\"pi\"", false), no_mount);
  EXPECT_EQ(no_mount.lines, std::vector<std::string>{
                                "warning: no mount found for /home/dev/.pi; cannot ensure Pi guard/settings assets"});

  write_text(dir_ / "cache/kiv-hooks", "a file where the hooks directory belongs");
  Warnings unwritable;
  write_guard_files(agent_profile(AgentKind::claude), config("\"claude\""), unwritable);
  EXPECT_EQ(unwritable.lines,
            (std::vector<std::string>{"warning: could not write Claude guard hook: Not a directory (os error 20)",
                                      "warning: could not write Claude guard skill: Not a directory (os error 20)"}));
}

TEST_F(GuardFilesTest, AGuardFileTheSandboxReplacedByADirectoryIsWrittenAgain) {
  std::filesystem::create_directories(dir_ / "cache/kiv-hooks/guard.sh/inside");
  std::filesystem::create_directories(dir_ / "pi/agent/extensions/guard.ts");
  Warnings warnings;
  write_guard_files(agent_profile(AgentKind::claude), config("\"pi\", \"claude\""), warnings);
  write_guard_files(agent_profile(AgentKind::pi), config("\"pi\", \"claude\""), warnings);
  EXPECT_TRUE(warnings.empty()) << warnings.lines.front();
  EXPECT_EQ(read_text(dir_ / "cache/kiv-hooks/guard.sh"), claude_guard_hook_text());
  EXPECT_EQ(read_text(dir_ / "pi/agent/extensions/guard.ts"), pi_guard_extension_text());
}

TEST_F(GuardFilesTest, ReplacingTheUsersLinkedAgentDirectoryIsSaidOnce) {
  // The user keeps pi's agent directory in a dotfiles folder and links it into the pi home.
  write_text(dir_ / "dotfiles/pi-agent/settings.json", "{\"mine\": true}\n");
  std::filesystem::create_directories(dir_ / "pi");
  std::filesystem::create_directory_symlink(dir_ / "dotfiles/pi-agent", dir_ / "pi/agent");
  Warnings warnings;
  write_guard_files(agent_profile(AgentKind::pi), config("\"pi\""), warnings);
  EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: replaced the symbolic link " + (dir_ / "pi/agent").string() +
                                                     " with a directory; its target was not touched"});
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "pi/agent"));
  EXPECT_EQ(read_text(dir_ / "pi/agent/extensions/guard.ts"), pi_guard_extension_text());
  EXPECT_EQ(read_text(dir_ / "dotfiles/pi-agent/settings.json"), "{\"mine\": true}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dotfiles/pi-agent/extensions"));
}

}  // namespace
}  // namespace kiv
