/*
 * Shares one job at a time among waiting threads: run publishes it under the mutex as a new
 * generation, each thread does its part once per generation, and the last to finish wakes the
 * caller.
 */
#include "util/ready_threads.h"

#include <system_error>

namespace kiv {

ReadyThreads::ReadyThreads(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t index = 1; index <= threads; ++index) {
    try {
      threads_.emplace_back([this, index] { serve(index); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ReadyThreads::~ReadyThreads() {
  stop();
  // Joins the threads, which would sleep on without the stop before it.
  threads_.clear();
}

void ReadyThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ReadyThreads::run(const std::function<void(std::size_t)>& part) {
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopping_;
    if (!stopped) {
      job_ = &part;
      unfinished_ = threads_.size();
      ++generation_;
    }
  }
  if (stopped) {
    // The threads are ending or gone: the caller does every part.
    for (std::size_t index = 0; index <= threads_.size(); ++index) part(index);
    return;
  }
  wake_.notify_all();
  part(0);
  std::unique_lock lock(mutex_);
  // The threads call part through a pointer, so the caller's object must outlive their work.
  done_.wait(lock, [this] { return unfinished_ == 0; });
  job_ = nullptr;
}

void ReadyThreads::serve(std::size_t index) {
  // A thread first scheduled after job 1 was published still finds 1 != 0 and does its part.
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    // A job handed out before the stop is still done.
    if (generation_ == seen) return;
    seen = generation_;
    const std::function<void(std::size_t)>& part = *job_;
    lock.unlock();
    part(index);
    lock.lock();
    if (--unfinished_ == 0) done_.notify_one();
  }
}

}  // namespace kiv
