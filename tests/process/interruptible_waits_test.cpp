/*
 * Checks that waiting on a child process is cut short by a termination request. The fixture plays
 * the signal handler: it stores a signal number and writes a byte to a pipe, while the code under
 * test reads both through `TerminationRequests`. A helper thread makes the request once the child
 * has created its ready file, so the test thread is free to block in the wait. The last test runs
 * without the fixture and shows the defaults.
 */
#include "process/interruptible_waits.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::TempDir;

// Zero stands for no request. Atomic because the helper thread stores it while the waiting thread
// may be reading it.
std::atomic<int> noted_request{0};

int noted() { return noted_request.load(); }

/// Requests as a signal handler notes them, with `request` standing in for the signal.
class InterruptibleWaitsTest : public ::testing::Test {
 protected:
  // Non-blocking ends matter to the tests as well: draining the pipe ends with an error once it is
  // empty instead of hanging.
  void SetUp() override {
    noted_request = 0;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
    waits_.emplace(TerminationRequests{noted, wake_read_.get()});
  }
  void TearDown() override {
    // Dropped before the pipe ends close, since it was handed the bare read descriptor.
    waits_.reset();
    noted_request = 0;
  }

  // The number is stored before the byte is written, so a waiter woken by the pipe already finds
  // the signal.
  void request(int signal_number) {
    noted_request = signal_number;
    const char byte = 1;
    ASSERT_EQ(write(wake_write_.get(), &byte, 1), 1);
  }

  /// Notes `signal_number` once `ready` exists (the child says it is about to wait).
  std::thread request_once(const std::filesystem::path& ready, int signal_number) {
    return std::thread([this, ready, signal_number] {
      ASSERT_TRUE(test_support::wait_for_file(ready));
      request(signal_number);
    });
  }

  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::optional<InterruptibleWaits> waits_;
};

TEST_F(InterruptibleWaitsTest, AWaitGivesWayStoppingTheChildWithinTheGrace) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string script;
    const char* ended_by;
  };
  // An ignored SIGTERM is inherited by the background sleep too, so only the SIGKILL after the
  // grace ends that group.
  const Case cases[] = {
      {"a child that ends on SIGTERM", "touch ready; sleep 30", "signal: 15 (SIGTERM)"},
      {"a child that ignores SIGTERM", "trap '' TERM; touch ready; sleep 30 & wait", "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    noted_request = 0;
    std::filesystem::remove(dir / "ready");
    SpawnRequest spawn({"sh", "-c", c.script});
    spawn.working_directory = dir.path().string();
    // The child's group is signalled as a whole, its sleep included.
    spawn.new_process_group = true;
    auto child = Child::spawn(spawn);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    std::thread requester = request_once(dir / "ready", SIGHUP);
    auto waited = child->wait();
    requester.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(is_interruption(waited.error()));
    EXPECT_EQ(waited.error().display(), "interrupted by signal 1");
    // Reaped: how it ended is known.
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->display(), c.ended_by);
    // The wake descriptor stays readable, so the next wait sees the request at once.
    char byte = 0;
    while (read(wake_read_.get(), &byte, 1) == 1) {
    }
  }
}

TEST_F(InterruptibleWaitsTest, ACapturedRunGivesWayAndNothingStartsAfterwards) {
  TempDir dir;
  CaptureOptions options;
  options.working_directory = dir.path().string();
  std::thread requester = request_once(dir / "ready", SIGTERM);
  auto captured = run_captured({"sh", "-c", "echo partial; touch ready; exec sleep 30"}, options);
  requester.join();
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error().display(), "interrupted by signal 15");

  // The request is still noted, so even a new spawn is refused with the same kind of error.
  auto refused = Child::spawn(SpawnRequest({"true"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_interruption(refused.error()));
}

TEST_F(InterruptibleWaitsTest, OnceEndedWaitsWaitToTheEnd) {
  // SIGTERM stays noted throughout; ending the waits is what hides it.
  request(SIGTERM);
  end_interruptible_waits();
  EXPECT_EQ(pending_interruption(), 0);
  auto captured = run_captured({"sh", "-c", "sleep 0.2; echo done"});
  ASSERT_TRUE(captured.has_value()) << captured.error().display();
  EXPECT_EQ(captured->stdout_text, "done\n");
}

TEST(InterruptibleWaits, WithoutThemNothingGivesWay) {
  EXPECT_EQ(pending_interruption(), 0);
  EXPECT_EQ(interruption_wake_descriptor(), -1);
  auto captured = run_captured({"sh", "-c", "echo done"});
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->stdout_text, "done\n");
}

}  // namespace
}  // namespace kiv
