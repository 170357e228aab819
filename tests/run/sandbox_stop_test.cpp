#include "run/sandbox_stop.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/fake_podman.h"

namespace kiv {
namespace {

/// A podman that has not made the container yet: a process that runs until killed, and no
/// notes of a container in its files.
class UnwatchedSandboxTest : public test_support::FakePodmanTest {
 protected:
  void SetUp() override { install_script("exit 0\n"); }

  std::filesystem::path files() const { return temp_ / "kiv-container-1"; }
};

TEST_F(UnwatchedSandboxTest, APodmanThatHasNotMadeItsContainerIsKilledAndWhatItMadeRemoved) {
  auto podman = Child::spawn(SpawnRequest({"sleep", "1000"}));
  ASSERT_TRUE(podman.has_value()) << podman.error().display();
  // A pidfd keeps meaning this process after it ends, whereas a bare process id could be given to
  // another.
  const UniqueFd held = open_pidfd(podman->pid());
  const UnwatchedEnd end = end_unwatched_sandbox(host(), "kiv-test", files(), held.get());
  EXPECT_TRUE(end.podman_killed);
  EXPECT_FALSE(end.processes_stopped);
  EXPECT_FALSE(end.podman_had_ended);
  auto status = podman->wait();
  ASSERT_TRUE(status.has_value());
  // The signal in the wait status proves a kill, not an exit of its own.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(calls(), std::vector<std::string>{"rm --force --ignore --time 3 kiv-test"});
}

TEST_F(UnwatchedSandboxTest, APodmanThatHadEndedLeavesNothingToDo) {
  auto podman = Child::spawn(SpawnRequest({"true"}));
  ASSERT_TRUE(podman.has_value()) << podman.error().display();
  const UniqueFd held = open_pidfd(podman->pid());
  // Without this wait the child might still be running at the call, and the test would take the
  // other path.
  ASSERT_TRUE(pidfd_ended(held.get(), std::chrono::minutes(2)));
  const UnwatchedEnd end = end_unwatched_sandbox(host(), "kiv-test", files(), held.get());
  EXPECT_TRUE(end.podman_had_ended);
  EXPECT_FALSE(end.podman_killed);
  EXPECT_FALSE(end.processes_stopped);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace kiv
