// A user's superproject with more submodules than kiv follows of what a sandbox adds: what
// the user had before the run is followed whatever its size, so the run starts and ends as any
// other, and a repository the sandbox adds beside them is still set aside.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/index_gitlinks.h"
#include "support/git_repo.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "support/user_world.h"
#include "util/text.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int SUBMODULES = 300;
static_assert(SUBMODULES > static_cast<int>(MAX_GITLINKED_REPOSITORIES));

class GitlinkBoundsTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    write_config(sandbox_toml({.image = harness().image}) + HOST_GIT_MOUNTS + "[clipboard]\nenabled = false\n");
  }

  /// A repository of the user's at `name` in the HOME whose commit records `SUBMODULES`
  /// gitlinks, each to a repository of its own with one commit below "modules".
  fs::path superproject(const std::string& name) {
    const fs::path directory = home_->path() / name;
    make_repository(directory);
    const fs::path first = directory / "modules/m000";
    make_repository(first);
    auto head = run_captured({"git", "-C", first.string(), "rev-parse", "HEAD"});
    EXPECT_TRUE(head && head->status.success());
    const std::string commit = head ? std::string(trim_ascii_whitespace(head->stdout_text)) : std::string();
    std::string info;
    for (int n = 0; n < SUBMODULES; ++n) {
      const std::string path = fmt::format("modules/m{:03}", n);
      // Copies of one repository: real ones, quicker to make than as many clones.
      if (n > 0) fs::copy(first, directory / path, fs::copy_options::recursive);
      info += fmt::format("160000 {} 0\t{}\n", commit, path);
    }
    CaptureOptions options;
    options.stdin_text = std::move(info);
    auto added = run_captured({"git", "-C", directory.string(), "update-index", "--add", "--index-info"}, options);
    EXPECT_TRUE(added && added->status.success());
    git(directory, {"commit", "-q", "-m", "submodules"});
    give_to_test_user(harness(), directory);
    return directory;
  }

  /// Runs kiv's shell agent in `directory` with `script`.
  CapturedOutput shell(const fs::path& directory, const std::string& script) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = directory;
    options.timeout = std::chrono::seconds(120);
    return run_in_terminal(harness(),
                           {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--", "-c", script},
                           options);
  }
};

// Each of the user's 300 repositories mounted as fully as the workspace's own would pass what
// the container runtime can pass: theirs keep only their hooks and configuration read-only.
TEST_F(GitlinkBoundsTest, ASuperprojectWithMoreSubmodulesThanTheBoundRunsAndARepositoryTheSandboxAddsIsSetAside) {
  const fs::path workspace = superproject("super");
  auto run = shell(workspace,
                   "echo STARTED && git -c init.defaultBranch=main init -q added && "
                   "git -C added -c user.name=Agent -c user.email=agent@example.invalid -c commit.gpgsign=false "
                   "commit -q --allow-empty -m inner && git -c advice.addEmbeddedRepo=false add added && echo ADDED");
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("STARTED\n"));
  EXPECT_THAT(output, HasSubstr("ADDED\n"));
  EXPECT_EQ(run.status.code, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("more than kiv")));
  EXPECT_THAT(output, HasSubstr(repository_appeared_warning(workspace / "added/.git")));
  EXPECT_FALSE(fs::exists(workspace / "added/.git"));
  EXPECT_TRUE(fs::exists(moved_aside(workspace / "added/.git") / "HEAD"));
  // As many of the user's own as the container runtime can pass mounts for keep their mount
  // points; the rest are named before the run starts. None is set aside.
  ASSERT_THAT(output, HasSubstr("warning: the workspace holds more git repositories than the container runtime can "
                                "pass mounts for to give each one of its own; in these "));
  const std::string named = output.substr(output.find("; in these "));
  std::size_t pinned = 0;
  for (int n = 0; n < SUBMODULES; ++n) {
    const fs::path git_directory = workspace / fmt::format("modules/m{:03}/.git", n);
    ASSERT_TRUE(fs::exists(git_directory / "config")) << git_directory;
    ASSERT_FALSE(fs::exists(git_directory / "config.kiv-quarantined-1")) << git_directory;
    const bool is_named = named.find(git_directory.string() + ",") != std::string::npos ||
                          named.find(git_directory.string() + "\n") != std::string::npos;
    EXPECT_NE(fs::exists(git_directory / "modules"), is_named) << git_directory;
    if (!is_named) ++pinned;
  }
  EXPECT_GT(pinned, 0u);
  EXPECT_LT(pinned, static_cast<std::size_t>(SUBMODULES));
}

}  // namespace
}  // namespace kiv::test_support::e2e
