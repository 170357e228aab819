// A killed run whose warden was killed too leaves its container running, and its
// kiv's process id is free again: on a busy machine another process gets it within minutes.
// The next run must still know the run is dead (by the lock its kiv held for its life) and
// finish its work: the container ended and removed, the environment file with the run's
// secrets gone.

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/build_workdir.h"
#include "process/child_process.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "util/life_file.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;


/// A process of this test's that has the id `pid`, which must be free: the kernel is told to
/// give out `pid` next (`ns_last_pid`, which root may write) and a process is started, again
/// until no other process of the machine took the id first. It is `cat`, reading a pipe of
/// this test's: it ends with the test, however that ends. Nothing when the id cannot be had;
/// `why` says why.
std::optional<Child> process_with_id(pid_t pid, std::string& why) {
  SpawnRequest request({"cat"});
  request.stdin_mode = Stdio::pipe;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    {
      std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
      last_pid << pid - 1 << std::flush;
      if (!last_pid) {
        why = "cannot write /proc/sys/kernel/ns_last_pid";
        return std::nullopt;
      }
    }
    auto child = Child::spawn(request);
    if (!child) {
      why = child.error().message;
      return std::nullopt;
    }
    if (child->pid() == pid) return std::move(*child);
    child->kill_and_wait();
  }
  why = "another process took the id first, 1000 times";
  return std::nullopt;
}

class ReusedPidTest : public HostileGitTest {
 protected:
  /// The names of the test user's containers (all of them, stopped ones too).
  std::string container_names() {
    TerminalRunOptions options;
    options.environment = environment();
    auto listed = run_in_terminal(harness(), {"/usr/bin/podman", "ps", "-a", "--format", "{{.Names}}"}, options);
    return terminal_text(listed.stdout_text);
  }
};

TEST_F(ReusedPidTest, ADeadRunWhoseKivsIdWasGivenToAnotherProcessIsTakenOverByTheNextRun) {
  auto killed = killing(
      "\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c "
      "'trap \"\" TERM HUP; touch started; while :; do sleep 1; done' </dev/tty & kiv=$!\n"
      "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
      "echo \"kiv-pid=$kiv\"\n" +
      KILL_THE_WARDEN_THEN_KIV);
  const std::string killed_output = terminal_text(killed.stdout_text);
  const std::string pid = printed_pid(killed_output);
  ASSERT_FALSE(pid.empty()) << killed_output;
  ASSERT_THAT(killed_output, HasSubstr("removal-killed\n"));
  ASSERT_THAT(killed_output, HasSubstr("kiv-exit=137"));
  const std::string prefix = "kiv-" + workspace_slug(workspace_) + "-";
  const std::string listed = container_names();
  const std::size_t at = listed.find(prefix);
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string name = listed.substr(at, listed.find('\n', at) - at);
  // Whatever happens below, the container goes with the test.
  struct AtTheEnd {
    std::function<void()> act;
    ~AtTheEnd() { act(); }
  } remove_the_container{[&] { remove_containers({name}); }};
  ASSERT_TRUE(fs::exists(runtime() / ("kiv-env." + pid)));

  std::string why;
  std::optional<Child> holder = process_with_id(std::stoi(pid), why);
  if (!holder) GTEST_SKIP() << "cannot give the id " << pid << " to another process: " << why;

  auto next = kiv({"--agent", "shell", "--", "-c", "true"});
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 0) << next_output;
  // The id was another process's all the while.
  const Result<bool> exited = holder->has_exited();
  EXPECT_TRUE(exited && !*exited);
  EXPECT_THAT(next_output,
              HasSubstr("warning: the container " + name + " of the killed kiv process " + pid +
                        " was still running with nothing left to remove it; kiv ended it and removed it\n"));
  EXPECT_THAT(container_names(), Not(HasSubstr(prefix)));
  EXPECT_FALSE(fs::exists(runtime() / ("kiv-env." + pid)));
  // Nothing of the dead run is left, its life file neither: once settled it has no use.
  for (const auto& entry : fs::directory_iterator(runtime())) {
    const std::string left = entry.path().filename();
    EXPECT_FALSE(is_record_of(left, static_cast<std::uint32_t>(std::stoi(pid))) || left == "kiv-life." + pid)
        << "left behind: " << left;
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
