/*
 * Checks how ReadyThreads::run shares a job out: one part for the caller and one for each thread,
 * with run returning after the parts are done. Without running threads the caller does the work
 * itself.
 */
#include "util/ready_threads.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ReadyThreadsTest, EachJobRunsEveryPartOnceTheCallerTakingPartZero) {
  ReadyThreads threads(3);
  ASSERT_EQ(threads.size(), 3U);
  for (int job = 0; job < 50; ++job) {
    // Parts run on several threads at once, so the containers they share need this lock.
    std::mutex mutex;
    std::multiset<std::size_t> parts;
    std::set<std::thread::id> runners;
    std::thread::id part_zero;
    threads.run([&](std::size_t part) {
      std::lock_guard lock(mutex);
      parts.insert(part);
      runners.insert(std::this_thread::get_id());
      if (part == 0) part_zero = std::this_thread::get_id();
    });
    // Three threads and the caller make four parts; a multiset would also show a part that ran
    // twice.
    EXPECT_EQ(parts, (std::multiset<std::size_t>{0, 1, 2, 3})) << job;
    EXPECT_EQ(runners.size(), 4U) << job;
    EXPECT_EQ(part_zero, std::this_thread::get_id()) << job;
  }
}

TEST(ReadyThreadsTest, StoppedTheyLeaveEveryPartToTheCaller) {
  ReadyThreads threads(2);
  threads.stop();
  const std::thread::id caller = std::this_thread::get_id();
  std::multiset<std::size_t> parts;
  threads.run([&](std::size_t part) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    parts.insert(part);
  });
  EXPECT_EQ(parts, (std::multiset<std::size_t>{0, 1, 2}));
}

TEST(ReadyThreadsTest, NoThreadsLeavesTheWholeJobToTheCaller) {
  ReadyThreads threads(0);
  std::atomic<int> ran = 0;
  // A part other than 0 would add 100, so a total of 1 means part 0 ran once and nothing else did.
  threads.run([&](std::size_t part) { ran += part == 0 ? 1 : 100; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kiv
