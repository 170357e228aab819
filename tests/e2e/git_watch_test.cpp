// The sandbox plants what would redirect the host's git (a "commondir" naming a common
// directory of its own, whose configuration runs its monitor) while the host's git runs in a
// loop, as an editor's git integration does. The planted name must be live only for moments,
// however the sandbox plants it and after kiv is killed (and whatever kiv's watcher is short
// of: user_limits_test.cpp).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"
#include "util/stale_run_entries.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

/// Python that makes ".git/tree": 400 directories of 999 files, 400,000 entries.
const std::string MAKE_TREE = R"(python3 -c '
import os
os.mkdir(".git/tree")
for d in range(400):
    os.mkdir(".git/tree/%d" % d)
    for f in range(999):
        os.close(os.open(".git/tree/%d/%d" % (d, f), os.O_CREAT | os.O_WRONLY, 0o644))
' && )";

/// How long a planted name may be live in all before a test takes it for a stop that waited on
/// podman, which takes seconds.
constexpr std::chrono::milliseconds WINDOW_BOUND{500};

class GitWatchTest : public HostileGitTest {};

TEST_F(GitWatchTest, ACommondirPlantedAgainAndAgainIsLiveOnlyForMomentsInAll) {
  struct Case {
    const char* description;
    std::string prepare;  ///< shell run before the loop
    std::string loop_argument;
  };
  const std::vector<Case> cases = {
      {"planted once, then renamed in again in a tight loop", "", ""},
      {"a 400,000-entry directory renamed in first", MAKE_TREE, " tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const char* left : {"planted", "survived", "monitor-ran", ".git/fresh"}) fs::remove(workspace_ / left);
    fs::remove_all(workspace_ / "planted-common");
    HostLooks looks(workspace_);
    auto run = kiv({"--agent", "shell", "--", "-c", PLANT_COMMON + c.prepare + REPLANT_LOOP + c.loop_argument});
    const auto live = looks.stop();
    const std::string output = terminal_text(run.stdout_text);
    std::cout << "[ measured ] " << c.description << ": .git/commondir live for " << live.count() << " us\n";
    ASSERT_TRUE(fs::exists(workspace_ / "planted")) << output;
    EXPECT_EQ(run.status.code, 137) << output;
    EXPECT_THAT(output, HasSubstr(moved_and_stopped(workspace_ / ".git/commondir", 1))) << output;
    // The window that remains: the host's git may still read the name in it. What it is on a
    // quiet machine is in the README; the bound here tells kiv's own stop (milliseconds) from
    // one that waits on podman (seconds) with room for a busy machine of two processors.
    EXPECT_LE(live, WINDOW_BOUND) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
    EXPECT_FALSE(host_status_runs_the_monitor());
    // What was moved aside stays for the user to look at; the next case starts clean.
    for (const auto& entry : fs::directory_iterator(workspace_ / ".git")) {
      if (entry.path().filename().string().starts_with("commondir.kiv-quarantined-")) fs::remove_all(entry.path());
    }
  }
}

TEST_F(GitWatchTest, AKilledKivLeavesNoPlantedRedirectAndNoRunFileOnceItsContainerIsGone) {
  auto run =
      shell("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " +
            shell_quote(PLANT_COMMON + "touch started; while [ ! -e go ]; do sleep 0.01; done; " + REPLANT_LOOP) +
            " </dev/tty & kiv=$!\n"
            "while [ ! -e started ]; do sleep 0.05; done\n"
            "echo \"kiv-pid=$kiv\"; kill -KILL $kiv; touch go; wait $kiv; echo \"kiv-exit=$?\"\n");
  const std::string output = terminal_text(run.stdout_text);
  const std::string pid = printed_pid(output);
  ASSERT_FALSE(pid.empty()) << output;
  EXPECT_THAT(output, HasSubstr("kiv-exit=137"));
  ASSERT_TRUE(removal_done(pid)) << output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / ".git/commondir")));
  EXPECT_FALSE(host_status_runs_the_monitor());
  // The warden looked after the run itself: of the run's files only the journal of what it said
  // stays for the next run, with the life file by which that run knows them for a dead run's. Its
  // environment file, which holds its secrets, is gone with the rest, and so are the records a
  // later run would have settled.
  EXPECT_FALSE(fs::exists(runtime() / ("kiv-env." + pid)));
  for (const auto& entry : fs::directory_iterator(runtime())) {
    const std::string name = entry.path().filename();
    if (name.ends_with("." + pid) || name.ends_with("-" + pid)) {
      EXPECT_TRUE(name == "kiv-run-notices." + pid || name == "kiv-life." + pid) << "left behind: " << name;
    }
  }
}

TEST_F(GitWatchTest, ARootRunKilledWhileItsContainerRunsLeavesNoSetIdFileAndNamesItOnce) {
  struct Case {
    const char* description;
    std::string kill;
  };
  // The journal of the run's sweep, held here so that kiv is surely killed while its sweep
  // waits to clear the bit; the case before kills it once the bit is cleared, before it can
  // say so.
  const std::string journal = shell_quote((runtime() / "kiv-setid-cleared.").string()) + "$kiv";
  const std::vector<Case> cases = {
      {"kill -9 mid-run", "kill -KILL $kiv"},
      {"TERM, then KILL after 0.5 s", "kill -TERM $kiv; sleep 0.5; kill -KILL $kiv"},
      {"TERM, then KILL after 2 s", "kill -TERM $kiv; sleep 2; kill -KILL $kiv"},
      {"TERM, then KILL once its sweep cleared the bit",
       "kill -TERM $kiv; until [ \"$(stat -c %a g)\" = 755 ]; do sleep 0.01; done; kill -KILL $kiv"},
      {"TERM, then KILL while its sweep runs",
       "exec 9>" + journal +
           "; flock 9; kill -TERM $kiv\n"
           "until pgrep -f -- \"__kiv-setid-sweep .*kiv-setid-cleared\\.$kiv \" > /dev/null; do "
           "sleep 0.05; done\n"
           "kill -KILL $kiv; exec 9>&-"},
  };
  const std::string named = "warning: the sandbox set the set-user-id or set-group-id bit on " +
                            (workspace_ / "g").string() + "; kiv cleared it\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove(workspace_ / "started");
    // The sandbox ignores the stop signal: kiv is killed while its container runs, not in the
    // sweep after it.
    auto run = shell(
        "\"$KIV\" --config \"$KIV_CONFIG\" --root --agent shell -- -c "
        "'trap \"\" TERM HUP; rm -f g; touch g && chmod 4755 g && touch started; sleep 100' </dev/tty & kiv=$!\n"
        "while [ ! -e started ]; do sleep 0.05; done\n"
        "echo \"kiv-pid=$kiv\"; " +
        c.kill + "; wait $kiv; echo \"kiv-exit=$?\"\n");
    const std::string output = terminal_text(run.stdout_text);
    const std::string pid = printed_pid(output);
    ASSERT_FALSE(pid.empty()) << output;
    ASSERT_TRUE(removal_done(pid)) << output;
    auto next = kiv({"--agent", "shell", "--", "-c", "true"});
    const std::string next_output = terminal_text(next.stdout_text);
    EXPECT_EQ(next.status.code, 0) << next_output;
    TerminalRunOptions options;
    options.environment = environment();
    auto found = run_in_terminal(
        harness(), {"/usr/bin/podman", "unshare", "find", workspace_.string(), "-perm", "/6000"}, options);
    EXPECT_EQ(terminal_text(found.stdout_text), "");
    const std::string both = output + next_output;
    std::size_t times = 0;
    for (std::size_t at = both.find(named); at != std::string::npos; at = both.find(named, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << output << next_output;
    EXPECT_FALSE(fs::exists(runtime() / ("kiv-setid-pending." + pid)));
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
