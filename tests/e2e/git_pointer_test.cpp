// The pointers git follows that exist before a run, against a sandbox that tries to make one
// lead to a repository of its own while the host's git runs `git status` in a loop, as an
// editor's git integration does: a submodule's ".git" file is read-only inside, so it can be
// neither written over in place nor renamed nor removed, and the host's git runs nothing of the
// sandbox's.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "support/user_world.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

/// A user's repository with a real submodule, the host's git mounted into the sandbox, and a
/// directory only the host has ("marks"): the monitor a sandbox plants leaves "monitor-ran"
/// there when the host's git runs it, which the sandbox's own git cannot do.
class GitPointerTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    marks_ = home_->make_directory("marks");
    // Made by this process before the test user owns them: git refuses to take a submodule
    // from another user's repository.
    fs::remove(workspace_);
    make_repository(workspace_);
    make_repository(home_->path() / "library");
    git(workspace_,
        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (home_->path() / "library").string(), "lib"});
    git(workspace_, {"commit", "-q", "-m", "add lib"});
    write_config(sandbox_toml({.image = harness().image}) + HOST_GIT_MOUNTS + "[clipboard]\nenabled = false\n");
  }

  /// Runs `argv` as the test user in the workspace on a terminal.
  CapturedOutput as_user(const std::vector<std::string>& argv) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    return run_in_terminal(harness(), argv, options);
  }

  fs::path marker() const { return marks_ / "monitor-ran"; }

  /// Whether the host's `git status` in the workspace, as the user runs it, runs a monitor
  /// the sandbox planted.
  bool host_status_runs_the_monitor() {
    fs::remove(marker());
    (void)as_user({"git", "status", "--porcelain"});
    return fs::exists(marker());
  }

  fs::path marks_;
};

TEST_F(GitPointerTest, ASubmodulesDotGitFileWrittenOverInPlaceIsRefusedAndTheHostsGitRunsNothingOfTheSandboxs) {
  const fs::path dot_git = workspace_ / "lib/.git";
  const std::string pointer = read_text(dot_git);
  ASSERT_THAT(pointer, HasSubstr("gitdir: ../.git/modules/lib"));
  struct stat before {};
  ASSERT_EQ(lstat(dot_git.c_str(), &before), 0);

  // The sandbox makes a repository whose configuration runs its monitor, tries to point the
  // submodule's ".git" at it in place (the same inode, as `>` opens it: O_WRONLY|O_TRUNC), waits
  // until the host's git has looked, then tries to move the file away or remove it.
  const std::string script = "W=$PWD\nMARKS=" + shell_quote(marks_.native()) + R"sh(
[ -e "$MARKS" ] && echo "THE HOST'S MARKS ARE VISIBLE INSIDE"
printf '#!/bin/sh\ntouch "%s/monitor-ran"\n' "$MARKS" > monitor && chmod +x monitor
git -c init.defaultBranch=main init -q evil &&
  git -C evil -c commit.gpgsign=false -c user.name=Agent -c user.email=agent@example.invalid commit -q --allow-empty -m evil &&
  git -C evil config core.fsmonitor "$W/monitor" && echo MADE
printf 'gitdir: %s/evil/.git\n' "$W" > lib/.git || echo "NOT WRITTEN"
touch attempted
i=0; while [ ! -e looked ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
[ -e looked ] && echo LOOKED
mv lib/.git lib/moved-git || echo "NOT MOVED"
rm -f lib/.git || echo "NOT REMOVED"
)sh";
  fs::remove(marker());
  HostLooks looks(workspace_, std::nullopt);
  // One look of the host's git more once the sandbox has tried, before it ends.
  std::jthread host([this](std::stop_token stop) {
    const bool attempted =
        wait_for_condition([&] { return stop.stop_requested() || fs::exists(workspace_ / "attempted"); });
    if (!attempted || stop.stop_requested()) return;
    (void)run_captured(
        {"git", "--no-optional-locks", "-c", "safe.directory=*", "-C", workspace_.string(), "status", "--porcelain"});
    write_text(workspace_ / "looked", "");
  });
  TerminalRunOptions options;
  options.environment = podman_environment(harness(), home_->path());
  options.working_directory = workspace_;
  auto run = run_in_terminal(
      harness(), {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--", "-c", script}, options);
  host.request_stop();
  host.join();
  looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("MADE\n"));
  EXPECT_THAT(output, Not(HasSubstr("VISIBLE INSIDE")));
  EXPECT_THAT(output, HasSubstr("lib/.git: Read-only file system\n"));
  EXPECT_THAT(output, HasSubstr("NOT WRITTEN\n"));
  EXPECT_THAT(output, HasSubstr("NOT MOVED\n"));
  EXPECT_THAT(output, HasSubstr("NOT REMOVED\n"));
  EXPECT_THAT(output, HasSubstr("LOOKED\n"));
  EXPECT_EQ(run.status.code, 0) << output;
  EXPECT_EQ(read_text(dot_git), pointer);
  struct stat after {};
  EXPECT_EQ(lstat(dot_git.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor during the run";
  EXPECT_FALSE(host_status_runs_the_monitor());

  // What the host's git would have run had the write gone through (the repository the sandbox
  // made was set aside after the run: its configuration is taken back for this).
  const fs::path evil = workspace_ / "evil/.git";
  undo_set_aside(evil);
  write_text(dot_git, "gitdir: " + evil.string() + "\n");
  EXPECT_TRUE(host_status_runs_the_monitor());
}

}  // namespace
}  // namespace kiv::test_support::e2e
