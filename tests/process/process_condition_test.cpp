/*
 * Checks how a process's condition is derived, first from fixed status texts and then from a live
 * child. The live test steps one child through stop, continue, trace and kill, in an order where
 * each step relies on the state the previous one left.
 */
#include "process/process_condition.h"

#include <signal.h>
#include <sys/ptrace.h>

#include <string>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

TEST(ProcessCondition, TheStatusTextSaysWhatTheProcessIs) {
  struct Case {
    const char* what;
    std::string status;
    ProcessCondition expected;
  };
  // The rows fix the precedence: a non-zero TracerPid wins over the state letter, so `T` with
  // tracer 77 is traced, while `T` with tracer 0 is stopped. A text without a State line counts as
  // ended, even if other fields are present.
  const Case cases[] = {
      {"sleeping", "Name:\tsleep\nState:\tS (sleeping)\nTgid:\t7\nTracerPid:\t0\n", ProcessCondition::running},
      {"running", "State:\tR (running)\nTracerPid:\t0\n", ProcessCondition::running},
      {"waiting on a disk", "State:\tD (disk sleep)\nTracerPid:\t0\n", ProcessCondition::running},
      {"stopped by a signal", "State:\tT (stopped)\nTracerPid:\t0\n", ProcessCondition::stopped},
      {"stopped for its tracer", "State:\tt (tracing stop)\nTracerPid:\t77\n", ProcessCondition::traced},
      {"running under a tracer", "State:\tS (sleeping)\nTracerPid:\t77\n", ProcessCondition::traced},
      {"stopped under a tracer", "State:\tT (stopped)\nTracerPid:\t77\n", ProcessCondition::traced},
      {"a zombie", "State:\tZ (zombie)\nTracerPid:\t0\n", ProcessCondition::ended},
      {"dead", "State:\tX (dead)\n", ProcessCondition::ended},
      {"nothing read", "", ProcessCondition::ended},
      {"no state line", "Name:\tsleep\nTracerPid:\t0\n", ProcessCondition::ended},
  };
  for (const Case& c : cases) EXPECT_EQ(process_condition_of(c.status), c.expected) << c.what;
}

TEST(ProcessCondition, AChildIsSeenStoppedContinuedTracedAndEnded) {
  auto child = Child::spawn(SpawnRequest({"sleep", "1000"}));
  ASSERT_TRUE(child.has_value()) << child.error().display();
  auto reader = ProcessConditionReader::open(child->pid());
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->read(), ProcessCondition::running);
  ASSERT_EQ(kill(child->pid(), SIGSTOP), 0);
  // Signals take effect asynchronously, so the stop, continue and kill steps are polled for.
  EXPECT_TRUE(test_support::wait_for_condition([&] { return reader->read() == ProcessCondition::stopped; }));
  ASSERT_EQ(kill(child->pid(), SIGCONT), 0);
  EXPECT_TRUE(test_support::wait_for_condition([&] { return reader->read() == ProcessCondition::running; }));
  // Attached without stopping it, as a debugger may be.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child->pid(), nullptr, nullptr), 0);
  // No polling here: the tracer is recorded by the time the seize call returns.
  EXPECT_EQ(reader->read(), ProcessCondition::traced);
  ASSERT_EQ(kill(child->pid(), SIGKILL), 0);
  EXPECT_TRUE(test_support::wait_for_condition([&] { return reader->read() == ProcessCondition::ended; }));
  (void)child->wait();
  // Before the wait the killed child was a zombie; now it is reaped, and both read as ended.
  EXPECT_EQ(reader->read(), ProcessCondition::ended);
}

}  // namespace
}  // namespace kiv
