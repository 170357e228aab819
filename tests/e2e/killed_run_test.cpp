// kiv is killed while its sandbox runs. The sandbox learns of it at once (its connection to a
// bridge socket ends) and plants what would redirect the host's git: a name in the git
// directory, or an index naming a repository it made. The warden that outlives kiv watches as
// it did while kiv lived and stops the sandbox within moments. When the warden is gone too,
// killed with the user's processes while the container lives on, the next kiv that starts a
// run finishes its work before anything else.

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/build_workdir.h"
#include "support/flock_holder.h"
#include "support/git_repo.h"
#include "support/hand_made_index.h"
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

/// Python, run as the sandbox: holds a connection to the run's bridge socket and says
/// "started"; the moment that connection ends (kiv's end, the first sign of it that reaches the
/// sandbox) it renames the index prepared in ".git/prepared-index" into place and says
/// "planted" with the time. It ignores the signals a stop sends.
const std::string PLANT_INDEX_WHEN_KIV_ENDS = R"(python3 -c '
import os, signal, socket, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
names = ("KIV_AUTH_PROXY_SOCK", "KIV_HOST_UI_SOCK", "KIV_CLIPBOARD_SOCK", "KIV_WEBVIEW_RELAY_SOCKET")
path = next(os.environ[name] for name in names if os.environ.get(name))
held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
held.connect(path)
open("started", "w").close()
try:
    while held.recv(4096):
        pass
except OSError:
    pass
os.rename(".git/prepared-index", ".git/index")
open("planted", "w").write("%.6f" % time.time())
while True:
    time.sleep(1)
' )";



class KilledRunTest : public HostileGitTest {
 protected:
  /// A run whose sandbox plants a "commondir", says "started", waits for "go" and then plants
  /// again and again; once it started, the bash of `end_kiv` ends kiv (and its warden), then
  /// "go" is given.
  CapturedOutput killed_while_planting(const std::string& end_kiv) {
    return killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                   shell_quote("trap '' TERM HUP; " + PLANT_COMMON +
                               "touch started; while [ ! -e go ]; do sleep 0.01; done; " + REPLANT_LOOP) +
                   " </dev/tty & kiv=$!\n"
                   "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                   "echo \"kiv-pid=$kiv\"\n" +
                   end_kiv + "touch go\n");
  }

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

TEST_F(KilledRunTest, AnIndexRenamedInTheMomentKivDiesMeetsTheSameWatch) {
  struct Case {
    const char* description;
    std::string kill;     ///< bash that ends the kiv whose process id is in $kiv
    std::string gitlink;  ///< what the prepared index names
  };
  const std::string term_then_kill = "kill -TERM $kiv; sleep 0.8; kill -KILL $kiv; wait $kiv";
  // The script's own group, kiv's, and podman's: the script ends with it.
  const std::string group = "kill -KILL 0";
  const std::vector<Case> cases = {
      {"KILL, a new repository", "kill -KILL $kiv; wait $kiv", "sub"},
      {"TERM, then KILL after 0.8 s, a new repository", term_then_kill, "sub"},
      {"KILL of kiv's process group, a new repository", group, "sub"},
      {"KILL, a gitlink at .", "kill -KILL $kiv; wait $kiv", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const char* left : {"started", "planted", "monitor-ran"}) fs::remove(workspace_ / left);
    fs::remove_all(workspace_ / "sub");
    write_text(workspace_ / ".git/prepared-index", index_of(2, {{c.gitlink}}));
    give_to_test_user(harness(), workspace_ / ".git/prepared-index");
    // The sandbox's own repository (a copy of the workspace's git directory: the image has no
    // git), whose configuration runs the monitor.
    const std::string make_sub =
        "W=$PWD; printf '#!/bin/sh\\ntouch \"%s/monitor-ran\"\\n' \"$W\" > monitor && chmod +x monitor && "
        "mkdir sub && cp -R .git sub/.git && rm -f sub/.git/prepared-index && "
        "printf '[core]\\n\\tfsmonitor = %s\\n' \"$W/monitor\" >> sub/.git/config && ";
    const bool new_repository = c.gitlink == "sub";
    // The host's git status in a loop only where it enters a repository: at "." it would enter
    // itself without end in the moment before the index is moved aside.
    std::optional<HostLooks> looks;
    if (new_repository) looks.emplace(workspace_, std::nullopt);
    std::optional<std::chrono::microseconds> set_aside_after;
    std::atomic<bool> run_over = false;
    std::thread timer;
    if (new_repository) {
      timer = std::thread([&] {
        // From the rename to the moment the repository's configuration is gone.
        while (!run_over && fs::exists(workspace_ / ".git/prepared-index")) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const auto started = std::chrono::steady_clock::now();
        bool there = true;
        while (!run_over && (there = fs::exists(workspace_ / "sub/.git/config"))) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        there = there && fs::exists(workspace_ / "sub/.git/config");
        if (!there) {
          set_aside_after =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        }
      });
    }
    auto run = killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                       shell_quote("trap '' TERM HUP; " + make_sub + PLANT_INDEX_WHEN_KIV_ENDS) +
                       " </dev/tty & kiv=$!\n"
                       "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                       "echo \"kiv-pid=$kiv\"; " +
                       c.kill + "\n");
    const std::string output = terminal_text(run.stdout_text);
    const std::string pid = printed_pid(output);
    const bool done = !pid.empty() && removal_done(pid);
    run_over = true;
    if (looks) looks->stop();
    if (timer.joinable()) timer.join();
    ASSERT_FALSE(pid.empty()) << output;
    ASSERT_TRUE(done) << output;
    // The sandbox may have been ended before it could rename the index in: then there is
    // nothing to set aside.
    const bool renamed = !fs::exists(workspace_ / ".git/prepared-index");
    const bool ran = fs::exists(workspace_ / "monitor-ran");
    if (new_repository) {
      std::cout << "[ measured ] " << c.description << ": ";
      if (!renamed) {
        std::cout << "the sandbox was ended before it renamed its index in";
      } else if (set_aside_after) {
        std::cout << "the new repository was set aside " << set_aside_after->count()
                  << " us after its gitlink was renamed in";
      }
      std::cout << " (the host's git ran the sandbox's monitor: " << (ran ? "yes" : "no") << ")\n";
      EXPECT_FALSE(fs::exists(workspace_ / "sub/.git/config"));
      if (renamed) {
        ASSERT_TRUE(set_aside_after.has_value());
        // What tells the same watch from a look after podman's removal (a quarter of a second
        // and more).
        EXPECT_LE(*set_aside_after, std::chrono::milliseconds(150));
      }
    } else if (renamed) {
      EXPECT_TRUE(fs::exists(workspace_ / ".git/index.kiv-quarantined-1")) << output;
    }
    EXPECT_FALSE(ran);
    EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
    // The host's git status ends, and runs nothing of the sandbox's.
    EXPECT_FALSE(host_status_runs_the_monitor());
    for (const auto& entry : fs::directory_iterator(workspace_ / ".git")) {
      if (entry.path().filename().string().starts_with("index.kiv-quarantined")) fs::remove(entry.path());
    }
  }
}

TEST_F(KilledRunTest, AContainerWhoseWardenWasKilledTooIsRemovedByTheNextRunBeforeItStarts) {
  auto killed = killed_while_planting(KILL_THE_WARDEN_THEN_KIV);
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

TEST_F(KilledRunTest, ARootRunWhoseWardenWasKilledMidwayHasItsSweepDoneByTheNextRun) {
  // podman's removal holds until the test lets it go: the warden is still at work when it is
  // killed, whatever the machine's load.
  const fs::path called = home_->path() / "rm-called";
  const fs::path release = home_->path() / "rm-release";
  install_podman_wrapper("if [[ $1 == rm ]]; then touch " + shell_quote(called.native()) + "; while [[ ! -e " +
                         shell_quote(release.native()) + " ]]; do sleep 0.02; done; fi\n");
  const std::string named = "warning: the sandbox set the set-user-id or set-group-id bit on " +
                            (workspace_ / "g").string() + "; kiv cleared it\n";
  auto killed = killing(
      "\"$KIV\" --config \"$KIV_CONFIG\" --root --agent shell -- -c "
      "'trap \"\" TERM HUP; rm -f g; touch g && chmod 4755 g && touch started; sleep 100' </dev/tty & kiv=$!\n"
      "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
      "echo \"kiv-pid=$kiv\"\n" +
      FIND_THE_WARDEN + "kill -KILL $kiv; wait $kiv; echo \"kiv-exit=$?\"\n" + "while [ ! -e " +
      shell_quote(called.native()) + " ]; do sleep 0.02; done\n" + "kill -KILL $warden && echo removal-killed\n");
  // The removal's podman goes on once let go, as it would on its own.
  write_text(release, "");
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

TEST_F(KilledRunTest, AWardenKilledWhileTheSandboxRunsStopsTheRunAndItsContainerGoes) {
  auto run = killing(
      "\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c "
      "'touch started; sleep 100' </dev/tty & kiv=$!\n"
      "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
      "echo \"kiv-pid=$kiv\"\n" +
      FIND_THE_WARDEN + "kill -KILL $warden; wait $kiv; echo \"kiv-exit=$?\"\n");
  const std::string output = terminal_text(run.stdout_text);
  const std::string pid = printed_pid(output);
  ASSERT_FALSE(pid.empty()) << output;
  const std::size_t at = output.find("warden-pid=");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string warden = output.substr(at + 11, output.find('\n', at) - at - 11);
  EXPECT_THAT(output, HasSubstr("warning: kiv's warden (process " + warden +
                                ") ended while the sandbox ran; kiv stopped the sandbox\n"));
  EXPECT_THAT(output, Not(HasSubstr("kiv-exit=0")));
  EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
  EXPECT_TRUE(removal_done(pid)) << output;
}

TEST_F(KilledRunTest, AWardenKilledWhilePodmanRunIsHeldLetsNoContainerStart) {
  // podman's run waits for the test: the warden dies after kiv let the start through and
  // before any container exists, whatever the machine's load.
  const fs::path held = home_->path() / "run-held";
  const fs::path go = home_->path() / "run-go";
  install_podman_wrapper("if [[ $1 == run ]]; then echo $$ > " + shell_quote(held.native()) + "; while [[ ! -e " +
                         shell_quote(go.native()) + " ]]; do sleep 0.02; done; fi\n");
  HostLooks looks(workspace_);
  auto run = killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                     shell_quote("trap '' TERM HUP; " + PLANT_COMMON + "touch started; " + REPLANT_LOOP) +
                     " </dev/tty & kiv=$!\n"
                     "while [ ! -s " +
                     shell_quote(held.native()) +
                     " ] && kill -0 $kiv 2>/dev/null; do sleep 0.02; done\n"
                     "echo \"kiv-pid=$kiv\"\n" +
                     FIND_THE_WARDEN + "podman=$(cat " + shell_quote(held.native()) +
                     ")\n"
                     "kill -KILL $warden\n"
                     // Let go only once kiv has dealt with podman, or after two minutes at most:
                     // a podman let go would start the container.
                     "for i in $(seq 2400); do kill -0 $podman 2>/dev/null || break; sleep 0.05; done\n"
                     "touch " +
                     shell_quote(go.native()) +
                     "\n"
                     "wait $kiv; echo \"kiv-exit=$?\"\n");
  looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  const std::string pid = printed_pid(output);
  ASSERT_FALSE(pid.empty()) << output;
  const std::size_t at = output.find("warden-pid=");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string warden = output.substr(at + 11, output.find('\n', at) - at - 11);
  EXPECT_THAT(output, HasSubstr("error: kiv did not start the container: its warden (process " + warden + ") ended\n"));
  EXPECT_THAT(output, HasSubstr("kiv-exit=1\n"));
  EXPECT_THAT(output, Not(HasSubstr("stopped the sandbox")));
  EXPECT_FALSE(fs::exists(workspace_ / "started"));
  EXPECT_FALSE(fs::exists(workspace_ / "monitor-ran"));
  EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
  EXPECT_FALSE(host_status_runs_the_monitor());
  EXPECT_TRUE(removal_done(pid)) << output;
}

TEST_F(KilledRunTest, AWardenStoppedWhileTheSandboxRunsStopsTheRun) {
  // The sandbox plants once the test has stopped the warden: only kiv watches then, and it ends
  // the sandbox within moments.
  const fs::path stopped = workspace_ / "warden-stopped";
  auto run = killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                     shell_quote("trap '' TERM HUP; " + PLANT_COMMON +
                                 "touch started; while [ ! -e warden-stopped ]; do sleep 0.01; done; " + REPLANT_LOOP) +
                     " </dev/tty & kiv=$!\n"
                     "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                     "echo \"kiv-pid=$kiv\"\n" +
                     FIND_THE_WARDEN + "kill -STOP $warden; touch " + shell_quote(stopped.native()) +
                     "\nwait $kiv; echo \"kiv-exit=$?\"\n"
                     // kiv killed the stopped warden: it cannot act beside kiv when continued.
                     "kill -0 $warden 2>/dev/null && echo warden-left\n");
  const std::string output = terminal_text(run.stdout_text);
  const std::string pid = printed_pid(output);
  ASSERT_FALSE(pid.empty()) << output;
  const std::size_t at = output.find("warden-pid=");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string warden = output.substr(at + 11, output.find('\n', at) - at - 11);
  EXPECT_THAT(output, HasSubstr("warning: kiv's warden (process " + warden +
                                ") was stopped while the sandbox ran; kiv stopped the sandbox\n"));
  EXPECT_THAT(output, Not(HasSubstr("kiv-exit=0")));
  EXPECT_THAT(output, Not(HasSubstr("warden-left")));
  // Whatever it planted before kiv stopped it, kiv's own look after the run set aside.
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
  EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
  EXPECT_FALSE(host_status_runs_the_monitor());
  EXPECT_TRUE(removal_done(pid)) << output;
}

TEST_F(KilledRunTest, ADeadRunWhoseFilesAreHeldIsSaidAtOnceAndItsContainerLeftToNobody) {
  struct Case {
    const char* description;
    bool flock_held;  ///< the warden killed, and another process holding the files' lock
  };
  const Case cases[] = {
      {"another process holds the dead run's lock", true},
      {"the dead run's warden is stopped, holding its lock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const char* left : {"started", "planted", "monitor-ran", "go"}) fs::remove(workspace_ / left);
    fs::remove_all(workspace_ / "planted-common");
    const std::string end_kiv =
        c.flock_held ? KILL_THE_WARDEN_THEN_KIV
                     : FIND_THE_WARDEN + "kill -STOP $warden; kill -KILL $kiv; wait $kiv; echo \"kiv-exit=$?\"\n";
    auto killed = killed_while_planting(end_kiv);
    const std::string killed_output = terminal_text(killed.stdout_text);
    const std::string pid = printed_pid(killed_output);
    ASSERT_FALSE(pid.empty()) << killed_output;
    EXPECT_THAT(killed_output, HasSubstr("kiv-exit=137"));
    const std::size_t warden_at = killed_output.find("warden-pid=");
    ASSERT_NE(warden_at, std::string::npos) << killed_output;
    const std::string warden =
        killed_output.substr(warden_at + 11, killed_output.find('\n', warden_at) - warden_at - 11);
    // The container runs on and plants again and again: nothing watches it.
    ASSERT_TRUE(wait_for_file(workspace_ / "planted")) << killed_output;
    const std::string listed = containers();
    const std::size_t at = listed.find(container_prefix());
    ASSERT_NE(at, std::string::npos) << listed;
    const std::string name = listed.substr(at, listed.find('\n', at) - at);
    const fs::path files = runtime() / ("kiv-container-" + pid);
    std::optional<test_support::FlockHolder> holder;
    if (c.flock_held) holder.emplace(files, "-x");

    auto next = kiv({"--agent", "shell", "--", "-c", "true"});
    const std::string next_output = terminal_text(next.stdout_text);
    EXPECT_EQ(next.status.code, 0) << next_output;
    if (c.flock_held) {
      EXPECT_THAT(next_output, HasSubstr("warning: the files of the killed kiv process " + pid + " (" + files.string() +
                                         ") are locked by another process ("));
      EXPECT_THAT(next_output,
                  HasSubstr("), which does not watch its container " + name + "; kiv ends that container itself\n"));
    } else {
      EXPECT_THAT(next_output,
                  HasSubstr("[kiv] waiting for the warden (process " + warden + ") of the killed kiv process " + pid +
                            ", which is finishing that run (its "
                            "container " +
                            name + "); a minute at most\n"));
      EXPECT_THAT(next_output, HasSubstr("warning: the warden (process " + warden + ") of the killed kiv process " +
                                         pid + " was stopped; kiv ended it and finishes that run itself\n"));
      EXPECT_FALSE(test_support::process_running(std::stol(warden)));
    }
    EXPECT_THAT(next_output, HasSubstr("warning: the container " + name + " of the killed kiv process " + pid +
                                       " was still running with nothing left to remove it; kiv ended it and "
                                       "removed it\n"));
    EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
    EXPECT_FALSE(host_status_runs_the_monitor());
    // The files stay with whoever holds them; a run after it lets go takes them over.
    EXPECT_EQ(fs::exists(files), c.flock_held);
    holder.reset();
    if (c.flock_held) {
      auto after = kiv({"--agent", "shell", "--", "-c", "true"});
      EXPECT_EQ(after.status.code, 0) << terminal_text(after.stdout_text);
      EXPECT_FALSE(fs::exists(files));
    }
    for (const auto& entry : fs::directory_iterator(workspace_ / ".git")) {
      if (entry.path().filename().string().starts_with("commondir.kiv-quarantined-")) fs::remove_all(entry.path());
    }
  }
}

TEST_F(KilledRunTest, ARepositoryTheWardenSetAsideBeforeItWasKilledIsNamedOnce) {
  struct Case {
    const char* description;
    std::string end;  ///< bash that ends the run once the repository was set aside and said
    bool next_run;    ///< whether the run after it finishes the killed one
  };
  const Case cases[] = {
      {"the warden killed: kiv looks after the run itself", FIND_THE_WARDEN + "kill -KILL $warden; wait $kiv\n", false},
      {"kiv and its warden killed: the next run settles it", KILL_THE_WARDEN_THEN_KIV, true},
  };
  // A gitlink of the user's whose repository is not there: the sandbox makes one at its place.
  auto added = shell(
      "git update-index --add --cacheinfo \"160000,$(git rev-parse HEAD),sub\" && "
      "git -c user.name=User -c user.email=user@example.invalid commit -q -m sub && echo added");
  ASSERT_THAT(terminal_text(added.stdout_text), HasSubstr("added")) << terminal_text(added.stdout_text);
  const fs::path named = workspace_ / "sub/.git";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove_all(workspace_ / "sub");
    fs::remove_all(workspace_ / "made");
    fs::remove(workspace_ / "seen");
    // The sandbox makes the repository (whole, renamed into place), waits until the warden has
    // set it aside, and says so.
    auto run = killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
                       shell_quote("trap '' TERM HUP; mkdir sub && cp -R .git made && mv made sub/.git; "
                                   "while [ -e sub/.git/config ]; do sleep 0.01; done; touch seen; sleep 100") +
                       " </dev/tty & kiv=$!\n"
                       "while [ ! -e seen ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                       "echo \"kiv-pid=$kiv\"\n" +
                       c.end);
    std::string output = terminal_text(run.stdout_text);
    const std::string pid = printed_pid(output);
    ASSERT_FALSE(pid.empty()) << output;
    ASSERT_TRUE(fs::exists(workspace_ / "seen")) << output;
    EXPECT_THAT(output, HasSubstr("warning: the git repository " + named.string() + " appeared in the workspace"));
    if (c.next_run) {
      ASSERT_THAT(output, HasSubstr("removal-killed\n"));
      auto next = kiv({"--agent", "shell", "--", "-c", "true"});
      EXPECT_EQ(next.status.code, 0) << terminal_text(next.stdout_text);
      output += terminal_text(next.stdout_text);
    }
    EXPECT_TRUE(removal_done(pid)) << output;
    std::size_t times = 0;
    for (std::size_t at = output.find(named.string()); at != std::string::npos;
         at = output.find(named.string(), at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u) << output;
    EXPECT_THAT(output, Not(HasSubstr("holds no configuration")));
    // Set aside once, by the warden, and moved out of git's way whole after the run.
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::exists(workspace_ / "sub/.git.kiv-quarantined-1/config.kiv-quarantined-1"));
    EXPECT_FALSE(fs::exists(workspace_ / "sub/.git.kiv-quarantined-1/config.kiv-quarantined-2"));
    EXPECT_THAT(containers(), Not(HasSubstr(container_prefix())));
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
