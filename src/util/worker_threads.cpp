#include "util/worker_threads.h"

#include <system_error>

namespace kiv {

WorkerThreads::WorkerThreads(std::size_t limit) : limit_(limit) {}

WorkerThreads::~WorkerThreads() { join_all(); }

void WorkerThreads::reap_finished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (std::uint64_t id : finished_) {
    auto found = threads_.find(id);
    if (found == threads_.end()) continue;
    done.push_back(std::move(found->second));
    threads_.erase(found);
  }
  finished_.clear();
  // A finished thread may still be leaving its function; joining it takes no time, and is
  // done without the lock it may still need to note that it has finished.
  lock.unlock();
  for (std::thread& thread : done) thread.join();
  lock.lock();
}

bool WorkerThreads::try_start(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  reap_finished(lock);
  if (threads_.size() >= limit_) return false;
  std::uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::thread([this, id, work = std::move(work)] {
                       work();
                       std::lock_guard finished(mutex_);
                       finished_.push_back(id);
                     }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WorkerThreads::join_all() {
  std::unique_lock lock(mutex_);
  while (!threads_.empty()) {
    std::map<std::uint64_t, std::thread> all = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (auto& [id, thread] : all) thread.join();
    lock.lock();
  }
  finished_.clear();
}

std::size_t WorkerThreads::running() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - finished_.size();
}

}  // namespace kiv
