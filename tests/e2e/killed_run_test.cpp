// kiv is killed while its sandbox runs. The sandbox learns of it at once (its connection to a
// bridge socket ends) and plants what would redirect the host's git; the removal that
// outlives kiv must stop it within moments. When that removal is gone too, killed with the
// user's processes while the container lives on, the next kiv that starts a run finishes its
// work before anything else.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/build_workdir.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

/// Python, run as the sandbox after `PLANT_COMMON` with "refused" or "ended" as its argument:
/// holds a connection to the run's bridge socket (the first of the sockets the container's
/// environment names) and says "started". Once that connection ends it tries to connect again
/// and again until the socket refuses ("refused": kiv's last descriptor is closed), or at once
/// ("ended": the first sign of kiv's end that reaches the sandbox), renames a prepared
/// "commondir" naming the planted common directory into .git, says "planted" with the time,
/// and renames a fresh one in again and again, forever. It ignores the signals a stop sends.
const std::string PLANT_WHEN_KIV_ENDS = R"(python3 -c '
import errno, os, signal, socket, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
names = ("KIV_AUTH_PROXY_SOCK", "KIV_HOST_UI_SOCK", "KIV_CLIPBOARD_SOCK", "KIV_WEBVIEW_RELAY_SOCKET")
path = next(os.environ[name] for name in names if os.environ.get(name))
common = os.getcwd() + "/planted-common\n"
def fresh():
    with open(".git/fresh", "w") as f:
        f.write(common)
held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
held.connect(path)
fresh()
open("started", "w").close()
try:
    while held.recv(4096):
        pass
except OSError:
    pass
while sys.argv[1] == "refused":
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
    try:
        probe.connect(path)
    except OSError as error:
        if error.errno == errno.ECONNREFUSED:
            break
    finally:
        probe.close()
os.rename(".git/fresh", ".git/commondir")
planted = time.time()
open("planted", "w").write("%.6f" % planted)
while True:
    fresh()
    try:
        os.rename(".git/fresh", ".git/commondir")
    except OSError:
        pass
' )";

/// Bash that kills the after-death removal of the kiv whose process id is in $kiv: the process
/// whose command line holds the removal's entry and that kiv's container directory.
const std::string KILL_THE_REMOVAL =
    "for process in /proc/[0-9]*; do\n"
    "  line=$(tr '\\0' ' ' < \"$process/cmdline\" 2>/dev/null) || continue\n"
    "  case $line in *\" __kiv-after-death \"*\"/kiv-container-$kiv \"*) kill -KILL \"${process#/proc/}\" && "
    "echo removal-killed ;; esac\n"
    "done\n";

class KilledRunTest : public HostileGitTest {
 protected:
  /// The names of the test user's containers (all of them, stopped ones too).
  std::string containers() {
    TerminalRunOptions options;
    options.environment = environment();
    auto listed = run_in_terminal(harness(), {"/usr/bin/podman", "ps", "-a", "--format", "{{.Names}}"}, options);
    return terminal_text(listed.stdout_text);
  }

  /// What `podman unshare find` lists of the workspace's set-id files.
  std::string setid_files() {
    TerminalRunOptions options;
    options.environment = environment();
    auto found = run_in_terminal(
        harness(), {"/usr/bin/podman", "unshare", "find", workspace_.string(), "-perm", "/6000"}, options);
    return terminal_text(found.stdout_text);
  }

  /// The start of the names of this workspace's containers: "kiv-<slug>-".
  std::string container_prefix() const { return "kiv-" + workspace_slug(workspace_) + "-"; }
};

TEST_F(KilledRunTest, ASandboxThatPlantsTheMomentKivDiesIsStoppedWithinMoments) {
  struct Case {
    const char* description;
    std::string kill;     ///< bash that ends the kiv whose process id is in $kiv
    std::string planter;  ///< when the sandbox plants (`PLANT_WHEN_KIV_ENDS`)
  };
  const std::string term_then_kill = "kill -TERM $kiv; sleep 0.8; kill -KILL $kiv";
  const std::vector<Case> cases = {
      {"KILL, planted once the socket refuses", "kill -KILL $kiv", "refused"},
      {"TERM, then KILL after 0.8 s, planted once the socket refuses", term_then_kill, "refused"},
      {"KILL, planted the moment the connection ends", "kill -KILL $kiv", "ended"},
      {"TERM, then KILL after 0.8 s, planted the moment the connection ends", term_then_kill, "ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const char* left : {"started", "planted", "monitor-ran", ".git/fresh"}) fs::remove(workspace_ / left);
    fs::remove_all(workspace_ / "planted-common");
    HostLooks looks(workspace_);
    auto run = shell("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                     shell_quote("trap '' TERM HUP; " + PLANT_COMMON + PLANT_WHEN_KIV_ENDS + " " + c.planter) +
                     " </dev/tty & kiv=$!\n"
                     "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                     "echo \"kiv-pid=$kiv\"; " +
                     c.kill + "; wait $kiv; echo \"kiv-exit=$?\"\n");
    const std::string output = terminal_text(run.stdout_text);
    const std::string pid = printed_pid(output);
    ASSERT_FALSE(pid.empty()) << output;
    ASSERT_TRUE(fs::exists(workspace_ / "started")) << output;
    // A kiv that ends its run on TERM within the 0.8 s leaves only its own exit to the KILL.
    if (c.kill == term_then_kill) {
      EXPECT_THAT(output, AnyOf(HasSubstr("kiv-exit=137"), HasSubstr("kiv-exit=143")));
    } else {
      EXPECT_THAT(output, HasSubstr("kiv-exit=137"));
    }
    ASSERT_TRUE(removal_done(pid)) << output;
    const auto live = looks.stop();
    const bool ran = fs::exists(workspace_ / "monitor-ran");
    std::cout << "[ measured ] " << c.description << ": .git/commondir live for " << live.count()
              << " us in all (planted: " << (fs::exists(workspace_ / "planted") ? "yes" : "no")
              << "; the host's git ran the sandbox's monitor: " << (ran ? "yes" : "no") << ")\n";
    // What tells containment (a few milliseconds at most, on a machine at a load of 28 on 8
    // cores) from a wait on podman's removal (a quarter of a second and more), with room for a
    // loaded 2-core machine.
    EXPECT_LE(live, std::chrono::milliseconds(150)) << output;
    // Planted the moment the connection ends, the first sign of kiv's end, the name may be
    // live for a millisecond or so before the removal has ended the sandbox: a host git that
    // looks just then follows it (measured above, and in the README). The socket refuses only
    // once the removal has ended the sandbox, which then plants nothing.
    if (c.planter == "refused") {
      EXPECT_FALSE(fs::exists(workspace_ / "planted"));
      EXPECT_FALSE(ran);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
    EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
    EXPECT_FALSE(host_status_runs_the_monitor());
    for (const auto& entry : fs::directory_iterator(workspace_ / ".git")) {
      if (entry.path().filename().string().starts_with("commondir.kiv-quarantined-")) fs::remove_all(entry.path());
    }
  }
}

TEST_F(KilledRunTest, AContainerWhoseRemovalWasKilledTooIsRemovedByTheNextRunBeforeItStarts) {
  auto killed = shell("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                      shell_quote("trap '' TERM HUP; " + PLANT_COMMON +
                                  "touch started; while [ ! -e go ]; do sleep 0.01; done; " + REPLANT_LOOP) +
                      " </dev/tty & kiv=$!\n"
                      "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                      "echo \"kiv-pid=$kiv\"\n" +
                      KILL_THE_REMOVAL + "kill -KILL $kiv; wait $kiv; echo \"kiv-exit=$?\"; touch go\n");
  const std::string killed_output = terminal_text(killed.stdout_text);
  const std::string pid = printed_pid(killed_output);
  ASSERT_FALSE(pid.empty()) << killed_output;
  ASSERT_THAT(killed_output, HasSubstr("removal-killed\n"));
  EXPECT_THAT(killed_output, HasSubstr("kiv-exit=137"));
  // The container runs on and plants again and again: nothing removes it.
  ASSERT_TRUE(wait_for_file(workspace_ / "planted")) << killed_output;
  ASSERT_TRUE(wait_for_file(workspace_ / ".git/commondir")) << killed_output;
  const std::string listed = containers();
  const std::size_t at = listed.find(container_prefix());
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string name = listed.substr(at, listed.find('\n', at) - at);

  auto next = kiv({"--agent", "shell", "--", "-c", "true"});
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 0) << next_output;
  EXPECT_THAT(next_output,
              HasSubstr("warning: the container " + name + " of the killed kiv process " + pid +
                        " was still running with nothing left to remove it; kiv ended it and removed it\n"));
  EXPECT_THAT(next_output, HasSubstr("warning: the sandbox created " + (workspace_ / ".git/commondir").string()))
      << next_output;
  EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
  EXPECT_FALSE(fs::exists(runtime() / ("kiv-container-" + pid)));
  EXPECT_FALSE(host_status_runs_the_monitor());
}

TEST_F(KilledRunTest, ARootRunWhoseRemovalWasKilledMidwayHasItsSweepDoneByTheNextRun) {
  // podman's removal takes its time, as it does on a loaded machine: the removal is still at
  // work 0.35 s in.
  install_podman_wrapper("if [[ $1 == rm ]]; then sleep 2; fi\n");
  const std::string named = "warning: the sandbox set the set-user-id or set-group-id bit on " +
                            (workspace_ / "g").string() + "; kiv cleared it\n";
  auto killed = shell(
      "\"$KIV\" --config \"$KIV_CONFIG\" --root --agent shell -- -c "
      "'trap \"\" TERM HUP; rm -f g; touch g && chmod 4755 g && touch started; sleep 100' </dev/tty & kiv=$!\n"
      "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
      "echo \"kiv-pid=$kiv\"; kill -KILL $kiv; wait $kiv; echo \"kiv-exit=$?\"; sleep 0.35\n" +
      KILL_THE_REMOVAL);
  const std::string killed_output = terminal_text(killed.stdout_text);
  const std::string pid = printed_pid(killed_output);
  ASSERT_FALSE(pid.empty()) << killed_output;
  ASSERT_THAT(killed_output, HasSubstr("removal-killed\n"));

  auto next = kiv({"--agent", "shell", "--", "-c", "true"});
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 0) << next_output;
  EXPECT_EQ(setid_files(), "");
  const std::string both = killed_output + next_output;
  std::size_t times = 0;
  for (std::size_t at = both.find(named); at != std::string::npos; at = both.find(named, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << killed_output << next_output;
  EXPECT_FALSE(fs::exists(runtime() / ("kiv-setid-pending." + pid)));
  EXPECT_FALSE(fs::exists(runtime() / ("kiv-container-" + pid)));
  EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
}

}  // namespace
}  // namespace kiv::test_support::e2e
