// The sandbox uses up what the kernel counts per user across user namespaces, inotify
// instances and watches, which the watch of the host's git needs too: whatever it is short of,
// what the sandbox plants where the host's git enters is moved at once, or the run stops, and
// the host's git never runs the sandbox's code. These tests run as a test user of their own
// (`LIMITS_TEST_USER`): what they use up would starve the tests running beside them.

#include <chrono>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// A hostile sandbox's world (`HostileGitTest`) as the test user of the limits.
class UserLimitsTest : public HostileGitTest {
 protected:
  fs::path harness_description() const override { return limits_harness_description_file(); }
};

/// Python, run in the sandbox, that holds every inotify watch its user has left (watching
/// 20,000 files of its own from as many instances as it takes) and writes "<watches held>
/// <errno of the first refusal>" to /tmp/filled once refused, then holds them until it is
/// ended.
const std::string FILL_WATCHES = R"(python3 -c '
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
os.makedirs("/tmp/watched", exist_ok=True)
paths = []
for n in range(20000):
    path = "/tmp/watched/%d" % n
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
    paths.append(path.encode())
held = 0
refused = 0
while not refused:
    instance = libc.inotify_init1(0)
    if instance < 0:
        refused = ctypes.get_errno()
        break
    for path in paths:
        if libc.inotify_add_watch(instance, path, 0x400) < 0:
            refused = ctypes.get_errno()
            break
        held += 1
open("/tmp/filled", "w").write("%d %d\n" % (held, refused))
while True:
    time.sleep(60)
')";

TEST_F(UserLimitsTest, ASandboxThatUsesUpTheWatchesThenPutsASetAsideConfigBackIsStoppedAndRunsNothingOnTheHost) {
  // The monitor marks in a directory only the host has: the sandbox's own git cannot.
  const fs::path marks = home_->make_directory("marks");
  const fs::path marker = marks / "monitor-ran";
  write_config(sandbox_toml({.image = harness().image}) + HOST_GIT_MOUNTS + "[clipboard]\nenabled = false\n");
  const std::string script = FILL_WATCHES + " & filler=$!\n" + R"sh(W=$PWD
printf '#!/bin/sh\ntouch "%s/monitor-ran"\n' )sh" +
                             shell_quote(marks.native()) + R"sh( > monitor && chmod +x monitor
while [ ! -e /tmp/filled ] && kill -0 $filler; do sleep 0.05; done
echo "FILLED $(cat /tmp/filled)"
git -c init.defaultBranch=main init -q sub &&
  git -C sub -c commit.gpgsign=false -c user.name=Agent -c user.email=agent@example.invalid commit -q --allow-empty -m inner &&
  git -C sub config core.fsmonitor "$W/monitor" &&
  git -c advice.addEmbeddedRepo=false add sub && echo RECORDED
i=0; while [ ! -e sub/.git/config.kiv-quarantined-1 ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
mv sub/.git/config.kiv-quarantined-1 sub/.git/config && echo PUT-BACK
sleep 60; touch survived
)sh";
  const fs::path git_directory = workspace_ / "sub/.git";
  // How long the config lives once kiv has set the repository aside.
  HostLooks looks(workspace_, git_directory / "config", git_directory / "config.kiv-quarantined-1");
  auto run = kiv({"--agent", "shell", "--", "-c", script});
  const auto live = looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  // The gitlink was recorded, and the repository set aside (the sandbox may be stopped before it
  // says so itself).
  ASSERT_THAT(output, HasSubstr(repository_appeared_warning(git_directory)));
  // Filled: the kernel refused a watch for want of room (ENOSPC).
  const std::size_t filled = output.find("FILLED ");
  ASSERT_NE(filled, std::string::npos) << output;
  EXPECT_EQ(output.substr(output.find(' ', filled + 7), 4), " 28\n") << output;
  // Put back before the stop took the sandbox, or not: either way moved within moments.
  const bool was_put_back = output.find(moved_and_stopped(git_directory / "config", 1)) != std::string::npos;
  std::cout << "[ measured ] " << output.substr(filled, output.find('\n', filled) - filled)
            << " (watches held, errno); "
            << (was_put_back ? "the config was put back and lived " + std::to_string(live.count()) + " us"
                             : std::string("the sandbox was stopped before it put the config back"))
            << "\n";
  EXPECT_LE(live, std::chrono::milliseconds(50)) << output;
  // The repository set aside could not be watched: the sandbox is stopped at once.
  EXPECT_THAT(output, HasSubstr("warning: kiv cannot watch " + git_directory.string() + " and " +
                                (git_directory / "hooks").string() +
                                " for the sandbox's changes (the limit fs.inotify.max_user_watches is reached); it "
                                "looks at them every 10 ms instead; kiv stopped the sandbox\n"));
  EXPECT_EQ(run.status.code, 137) << output;
  EXPECT_FALSE(fs::exists(workspace_ / "survived")) << output;
  EXPECT_FALSE(fs::exists(git_directory / "config")) << output;
  EXPECT_FALSE(fs::exists(marker)) << "the host's git ran the sandbox's monitor during the run";
  (void)shell("git status --porcelain > /dev/null 2>&1; true");
  EXPECT_FALSE(fs::exists(marker)) << "the host's git ran the sandbox's monitor after the run";
}

TEST_F(UserLimitsTest, ARunWhoseUserHasNoInotifyInstanceLeftStillStopsAPlantAtOnce) {
  // Another sandbox of the user's holds every instance left (the usual limit is 128, and that
  // run's own kiv, outside a repository, holds none) until told.
  const fs::path other = home_->make_directory("other");
  give_to_test_user(harness(), other);
  const std::string hold = R"(python3 -c '
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
held = []
while len(held) < 100000:
    fd = libc.inotify_init1(0)
    if fd < 0:
        break
    held.append(fd)
open("holding", "w").write("%d\n" % len(held))
while not os.path.exists("release"):
    time.sleep(0.05)
')";
  auto run = shell("cd " + shell_quote(other.native()) + " && \"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                   shell_quote(hold) +
                   " </dev/tty & holder=$!\n"
                   "while [ ! -e " +
                   shell_quote((other / "holding").native()) +
                   " ]; do sleep 0.05; done\n"
                   "\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                   shell_quote(PLANT_COMMON + "touch planted; echo \"$W/planted-common\" > .git/commondir; "
                                              "sleep 60; touch survived") +
                   " </dev/tty; echo \"second-exit=$?\"\n"
                   "touch " +
                   shell_quote((other / "release").native()) + "; wait $holder\n");
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_TRUE(fs::exists(workspace_ / "planted")) << output;
  EXPECT_FALSE(fs::exists(workspace_ / "survived")) << output;
  EXPECT_THAT(output, HasSubstr("second-exit=137"));
  EXPECT_THAT(output, HasSubstr(moved_and_stopped(workspace_ / ".git/commondir", 1)));
  EXPECT_THAT(output, HasSubstr("warning: kiv cannot watch the git directories of the workspace for the sandbox's "
                                "changes (the limit fs.inotify.max_user_instances is reached); it looks at them "
                                "every 10 ms instead\n"))
      << "instances held by the other sandbox: " << read_text(other / "holding");
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
  EXPECT_FALSE(host_status_runs_the_monitor());
}

}  // namespace
}  // namespace kiv::test_support::e2e
