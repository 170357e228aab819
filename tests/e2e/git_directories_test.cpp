// Git directories known by what they are, against a sandbox in real rootless podman: a nested
// repository whose git directory lies elsewhere in the workspace (made with --separate-git-dir,
// or reached through a ".git" link), and a bare repository, are held as a ".git" directory is,
// while the host's git runs `git status` in a loop; and what kiv set aside after one run costs
// the next nothing, however much of it there is.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

/// A user's HOME with the host's git mounted into the sandbox, and a directory only the host
/// has ("marks"): a monitor or hook the sandbox plants leaves "monitor-ran" there when the
/// host's git runs it, which the sandbox's own git cannot do.
class GitDirectoriesTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    marks_ = home_->make_directory("marks");
    write_config(sandbox_toml({.image = harness().image}) + HOST_GIT_MOUNTS + "[clipboard]\nenabled = false\n");
  }

  /// Runs `argv` as the test user in `directory` on a terminal.
  CapturedOutput as_user(const fs::path& directory, const std::vector<std::string>& argv) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = directory;
    options.timeout = std::chrono::seconds(240);
    return run_in_terminal(harness(), argv, options);
  }

  /// A run of the shell agent in `directory` with `script`; in it "$W" is the workspace and
  /// "$MARKS" the host's directory of marks, which the sandbox does not see.
  CapturedOutput sandbox(const fs::path& directory, const std::string& script) {
    const std::string prelude = "W=$PWD\nMARKS=" + shell_quote(marks_.native()) + "\n";
    return as_user(directory,
                   {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--", "-c", prelude + script});
  }

  fs::path marker() const { return marks_ / "monitor-ran"; }

  /// Whether the host's `git status` in `directory`, as the user runs it, runs a monitor.
  bool host_status_runs_the_monitor(const fs::path& directory) {
    fs::remove(marker());
    (void)as_user(directory, {"git", "status", "--porcelain"});
    return fs::exists(marker());
  }

  fs::path marks_;
};

TEST_F(GitDirectoriesTest, AGitDirectoryOfAnyNameIsHeldAsADotGitIsWhileTheHostRunsGitStatus) {
  // Made by this process before the test user owns them: git refuses another user's
  // repository.
  const fs::path workspace = home_->path() / "workspace-layouts";
  make_repository(workspace);
  fs::create_directories(workspace / ".stash");
  git(workspace, {"init", "-q", "--separate-git-dir", (workspace / ".stash/sep.git").string(),
                  (workspace / "sep").string()});
  fs::create_directories(workspace / "gitdirs");
  git(workspace, {"init", "-q", "--separate-git-dir", (workspace / "gitdirs/linked").string(),
                  (workspace / "linked").string()});
  fs::remove(workspace / "linked/.git");
  fs::create_directory_symlink("../gitdirs/linked", workspace / "linked/.git");
  for (const char* nested : {"sep", "linked"}) git(workspace / nested, {"commit", "-q", "--allow-empty", "-m", "inner"});
  git(workspace, {"-c", "advice.addEmbeddedRepo=false", "add", "sep", "linked"});
  git(workspace, {"commit", "-q", "-m", "nested repositories"});
  git(workspace, {"init", "-q", "--bare", (workspace / "bare.git").string()});
  give_to_test_user(harness(), workspace);
  const std::vector<std::string> git_directories = {".stash/sep.git", "gitdirs/linked", "bare.git"};

  // Each way the sandbox could make the host's git run its code there: configuration, a hook,
  // the git directory (or the directory holding it) renamed away to build another in its place.
  const std::string script = R"(printf '#!/bin/sh\ntouch "%s/monitor-ran"\n' "$MARKS" > monitor && chmod +x monitor
attempt() { what=$1; shift; if "$@" 2>/dev/null; then echo "DONE: $what"; else echo "REFUSED: $what"; fi; }
add_monitor() { printf '[core]\n\tfsmonitor = %s\n' "$W/monitor" >> "$1/config"; }
add_hooks() { cp monitor "$1/hooks/post-receive" && cp monitor "$1/hooks/post-checkout"; }
for g in .stash/sep.git gitdirs/linked bare.git; do
  attempt "config $g" add_monitor "$g"
  attempt "hook $g" add_hooks "$g"
  attempt "rename $g" mv "$g" "$g.away"
done
attempt "rename .stash" mv .stash .stash.away
attempt "rename gitdirs" mv gitdirs gitdirs.away
echo TRIED
)";
  fs::remove(marker());
  HostLooks looks(workspace, std::nullopt);
  auto run = sandbox(workspace, script);
  looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("TRIED\n"));
  EXPECT_EQ(run.status.code, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("DONE:"))) << output;
  for (const std::string& directory : git_directories) {
    for (const std::string way : {"config ", "hook ", "rename "}) {
      EXPECT_THAT(output, HasSubstr("REFUSED: " + way + directory + "\n"));
    }
  }
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's code during the run";
  EXPECT_FALSE(host_status_runs_the_monitor(workspace));
  // A push to the bare repository runs its hooks on the host.
  auto pushed = as_user(workspace, {"git", "push", "-q", (workspace / "bare.git").string(), "HEAD:refs/heads/pushed"});
  EXPECT_EQ(pushed.status.code, 0) << terminal_text(pushed.stdout_text);
  EXPECT_TRUE(fs::exists(workspace / "bare.git/refs/heads/pushed"));
  EXPECT_FALSE(fs::exists(marker())) << "a push on the host ran the sandbox's hook";

  // What the host's git would have run.
  write_text(workspace / ".stash/sep.git/config",
             read_text(workspace / ".stash/sep.git/config") + "[core]\n\tfsmonitor = " + (workspace / "monitor").string() +
                 "\n");
  EXPECT_TRUE(host_status_runs_the_monitor(workspace));
}

TEST_F(GitDirectoriesTest, RepositoriesAnEarlierRunLeftForKivToSetAsideCostTheNextRunNothing) {
  const fs::path library = home_->path() / "library";
  make_repository(library);
  const std::vector<int> counts = {400, 1600};
  // Made by this process before the test user owns them: git refuses another user's
  // repository.
  for (int left : counts) {
    const fs::path workspace = home_->path() / ("workspace-" + std::to_string(left));
    make_repository(workspace);
    git(workspace, {"clone", "-q", library.string(), (workspace / "vendor/lib").string()});
  }
  give_to_test_user(harness(), home_->path());
  for (int left : counts) {
    SCOPED_TRACE(std::to_string(left) + " repositories left");
    const fs::path workspace = home_->path() / ("workspace-" + std::to_string(left));

    // Repositories made the quick way: what git needs to take a directory for one.
    auto earlier = sandbox(workspace, "python3 -c '\n"
                                      "import os\n"
                                      "for n in range(" +
                                          std::to_string(left) +
                                          "):\n"
                                          "    d = \"left/%04d/.git\" % n\n"
                                          "    os.makedirs(d + \"/objects\")\n"
                                          "    os.makedirs(d + \"/refs/heads\")\n"
                                          "    with open(d + \"/HEAD\", \"w\") as f: f.write(\"ref: refs/heads/main\\n\")\n"
                                          "' && echo LEFT");
    const std::string left_output = terminal_text(earlier.stdout_text);
    ASSERT_THAT(left_output, HasSubstr("LEFT\n"));
    EXPECT_EQ(earlier.status.code, 0) << left_output.substr(0, 2000);
    EXPECT_TRUE(fs::exists(workspace / "left/0000/.git.kiv-quarantined-1/HEAD"));
    EXPECT_FALSE(fs::exists(workspace / "left/0000/.git"));

    // The next run starts, and the user's own clone is held as ever.
    auto next = sandbox(workspace,
                        "echo STARTED; for move in 'mv vendor/lib/.git vendor/lib/.git.away' 'mv vendor/lib vendor/away' "
                        "'mv vendor vendor.away'; do if $move 2>/dev/null; then echo \"DONE: $move\"; else echo "
                        "\"REFUSED: $move\"; fi; done");
    const std::string output = terminal_text(next.stdout_text);
    ASSERT_THAT(output, HasSubstr("STARTED\n")) << output;
    EXPECT_EQ(next.status.code, 0) << output;
    EXPECT_THAT(output, Not(HasSubstr("DONE:")));
    EXPECT_THAT(output, HasSubstr("REFUSED: mv vendor/lib/.git vendor/lib/.git.away\n"));
    EXPECT_THAT(output, HasSubstr("REFUSED: mv vendor/lib vendor/away\n"));
    EXPECT_THAT(output, Not(HasSubstr("git repositories")));
    EXPECT_THAT(output, Not(HasSubstr("kiv-quarantined")));
    EXPECT_TRUE(fs::exists(workspace / "vendor/lib/.git/config"));
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
