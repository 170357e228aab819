#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

/// Threads started ahead of the jobs they share, so that a job waits for no thread's start
/// (about half a millisecond each on a virtual machine, as much as a small share of work).
/// Between jobs they sleep. Dropping them wakes and joins them; not to be moved.
class ReadyThreads {
 public:
  /// Starts up to `threads` threads; fewer when the system refuses one.
  explicit ReadyThreads(std::size_t threads);
  ~ReadyThreads();
  ReadyThreads(const ReadyThreads&) = delete;
  ReadyThreads& operator=(const ReadyThreads&) = delete;

  /// How many threads started.
  std::size_t size() const { return threads_.size(); }

  /// Runs `part(1)` to `part(size())` on the threads and `part(0)` on the caller, and returns
  /// once every part ended; after `stop`, the caller runs them all. `part` must not throw. One
  /// job at a time.
  void run(const std::function<void(std::size_t)>& part);

  /// Tells the threads to end once no job is left for them, without waiting: they end while
  /// the caller goes on, and dropping them later finds them ended.
  void stop();

 private:
  void serve(std::size_t index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  // Last, so that the threads are joined before what they use goes.
  std::vector<std::jthread> threads_;
};

}  // namespace kiv
