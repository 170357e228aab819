#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

/// The threads a service starts, one per connection, owned so that none outlives the
/// service: dropping the group joins every thread. The owner makes them end first (a stop
/// signal their waits watch); the group only counts and joins.
class WorkerThreads {
 public:
  /// At most `limit` threads run at a time.
  explicit WorkerThreads(std::size_t limit);
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  /// Starts `work` on a thread of its own. False, and `work` not run, when `limit` threads
  /// run already or the system refused a thread. `work` must not throw.
  bool try_start(std::function<void()> work);

  /// Joins every thread, those that are still running included.
  void join_all();

  /// Threads started and not yet finished.
  std::size_t running() const;

 private:
  void reap_finished(std::unique_lock<std::mutex>& lock);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace kiv
