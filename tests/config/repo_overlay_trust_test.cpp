#include "config/repo_overlay_trust.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

/// Answers with a fixed choice and records what it was asked.
class ScriptedPrompt : public TrustPrompt {
 public:
  explicit ScriptedPrompt(bool answer) : answer_(answer) {}
  bool confirm_trust(const std::filesystem::path& root, const std::filesystem::path&) override {
    asked.push_back(root);
    return answer_;
  }
  std::vector<std::filesystem::path> asked;

 private:
  bool answer_;
};

struct RepoWithOverlay {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path repo = base / "repo";
  std::filesystem::path overlay = repo / ".kiv/config.toml";
  std::filesystem::path global = base / "global/config.toml";
  std::filesystem::path store = base / "store/kiv/trusted-repo-overlays.txt";
  RepoWithOverlay() {
    testing::make_repository(repo);
    write_text(overlay, "[sandbox]\n");
    write_text(global, "");
  }
};

TEST(ResolveTrustedRepoOverlay, AsksOnceAndRemembersAYes) {
  RepoWithOverlay world;
  std::filesystem::create_directories(world.repo / "src/deep");
  ScriptedPrompt yes(true);
  auto first =
      resolve_trusted_repo_overlay(query_git_repository(world.repo / "src/deep"), world.global, world.store, yes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, world.overlay);
  EXPECT_EQ(yes.asked, std::vector<std::filesystem::path>{world.repo});
  EXPECT_EQ(read_text(world.store), world.repo.string() + "\n");

  // The same repository through a symbolic link is the same root: no second question.
  std::filesystem::create_directory_symlink(world.repo, world.base / "link");
  ScriptedPrompt never(false);
  auto second =
      resolve_trusted_repo_overlay(query_git_repository(world.base / "link"), world.global, world.store, never);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(std::filesystem::canonical(**second), world.overlay);
  EXPECT_TRUE(never.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, ANoIsNotRemembered) {
  RepoWithOverlay world;
  ScriptedPrompt no(false);
  for (int i = 0; i < 2; ++i) {
    auto result = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, world.store, no);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
  }
  EXPECT_EQ(no.asked.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(world.store));
}

TEST(ResolveTrustedRepoOverlay, NothingToAskAbout) {
  RepoWithOverlay world;
  ScriptedPrompt yes(true);
  // The overlay given as the global file is loaded once, as the global file.
  auto same = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.overlay, world.store, yes);
  EXPECT_EQ(same.value(), std::nullopt);
  // Outside a repository, and in a repository without an overlay.
  EXPECT_EQ(resolve_trusted_repo_overlay(query_git_repository(world.base), world.global, world.store, yes).value(),
            std::nullopt);
  std::filesystem::remove(world.overlay);
  EXPECT_EQ(resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, world.store, yes).value(),
            std::nullopt);
  EXPECT_TRUE(yes.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, AnUnreadableStoreIsAnErrorWithoutAQuestion) {
  RepoWithOverlay world;
  write_text(world.store, "\xff\n");
  ScriptedPrompt yes(true);
  auto result = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, world.store, yes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "trust store error for " + world.store.string() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(yes.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, AFailedWriteAfterYesUsesNoOverlay) {
  RepoWithOverlay world;
  write_text(world.base / "blocker", "a file where the store's directory should be");
  std::filesystem::path store = world.base / "blocker/kiv/trusted-repo-overlays.txt";
  ScriptedPrompt yes(true);
  auto result = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, store, yes);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("trust store error for " + (world.base / "blocker/kiv").string()));
}

TEST(TrustStore, ReadsLeniently) {
  TempDir temp;
  std::filesystem::path store = temp / "trusted-repo-overlays.txt";
  write_text(store, "  /b/repo/ \r\n\n/a//x\n/b/repo\n# comment\n");
  auto roots = read_trust_store(store);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(*roots, (TrustedRoots{"/a/x", "/b/repo", "# comment"}));
  EXPECT_EQ(read_trust_store(temp / "missing").value(), TrustedRoots{});
}

TEST(TrustStore, RewriteIsSortedCanonicalAndComplete) {
  TempDir temp;
  std::filesystem::path store = temp / "kiv/trusted-repo-overlays.txt";
  write_text(store, "/z\n  /a-b \n/a-b\n");
  ASSERT_TRUE(add_trusted_repo(store, "/a/b").has_value());
  // Component order: "/a/b" sorts before "/a-b" although '-' < '/' byte-wise.
  EXPECT_EQ(read_text(store), "/a/b\n/a-b\n/z\n");
}

TEST(TrustStore, ConcurrentAddsKeepEveryRoot) {
  TempDir temp;
  std::filesystem::path store = temp / "trusted-repo-overlays.txt";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back(
        [&store, i] { ASSERT_TRUE(add_trusted_repo(store, "/repo" + std::to_string(i)).has_value()); });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(read_trust_store(store)->size(), 8u);
}

/// Runs the terminal prompt against a pseudo-terminal, typing `typed`; returns the answer and
/// what the prompt wrote.
std::pair<bool, std::string> prompt_on_pty(const std::string& typed) {
  int controller = -1;
  int terminal = -1;
  EXPECT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  UniqueFd controller_fd(controller);
  UniqueFd terminal_fd(terminal);
  EXPECT_EQ(write(controller_fd.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  bool answer = prompt_repo_trust("/r", "/r/.kiv/config.toml", terminal_fd.get(), terminal_fd.get());
  std::string shown;
  char buffer[4096];
  // Everything the prompt wrote (and the terminal's echo of the typed answer) is readable now.
  fcntl(controller_fd.get(), F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(controller_fd.get(), buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<std::size_t>(got));
  return {answer, shown};
}

TEST(PromptRepoTrust, AnswersTable) {
  struct Case {
    std::string typed;
    bool answer;
    int reasks;
  };
  for (const Case& c : std::vector<Case>{{"y\n", true, 0},
                                         {"  Y \n", true, 0},
                                         {"YES\n", true, 0},
                                         {"n\n", false, 0},
                                         {"No\n", false, 0},
                                         {"\n", false, 0},
                                         {"yep\n1\nyes\n", true, 2}}) {
    auto [answer, shown] = prompt_on_pty(c.typed);
    EXPECT_EQ(answer, c.answer) << c.typed;
    EXPECT_NE(shown.find("Found repo-local KIV config: /r/.kiv/config.toml"), std::string::npos);
    EXPECT_NE(shown.find("Trust this repo-local KIV config for /r? [y/N] "), std::string::npos);
    std::size_t reasks = 0;
    for (std::size_t at = shown.find("Please answer y or n."); at != std::string::npos;
         at = shown.find("Please answer y or n.", at + 1)) {
      ++reasks;
    }
    EXPECT_EQ(reasks, static_cast<std::size_t>(c.reasks)) << c.typed;
  }
}

TEST(PromptRepoTrust, NoTerminalMeansNoWithAWarning) {
  TempDir temp;
  UniqueFd file(open((temp / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(prompt_repo_trust("/r", "/r/.kiv/config.toml", input.get(), file.get()));
  EXPECT_EQ(read_text(temp / "err"),
            "warning: repo-local KIV config present at /r/.kiv/config.toml, but no interactive terminal is "
            "available to confirm trust; skipping it\n");
}

TEST(TrustStorePath, UnderTheConfigurationDirectory) {
  EXPECT_EQ(trust_store_path(testing::fake_host({{"XDG_CONFIG_HOME", "/cfg"}})), "/cfg/kiv/trusted-repo-overlays.txt");
  EXPECT_EQ(trust_store_path(testing::fake_host({})), "~/.config/kiv/trusted-repo-overlays.txt");
}

}  // namespace
}  // namespace kiv
