#include "git_protection/sandbox_stopper.h"

#include <system_error>

namespace kiv {

void SandboxStopper::stop_processes() {
  if (processes_stopped_) return;
  // Two threads may both signal the processes: killing twice harms nothing, and neither waits
  // for the other.
  auto stopped = stop_.processes ? stop_.processes() : Result<void>(fail("no way to stop it"));
  std::lock_guard lock(mutex_);
  if (stopped) {
    processes_stopped_ = true;
    processes_not_stopped_.reset();
  } else if (!processes_stopped_) {
    processes_not_stopped_ = stopped.error();
  }
}

void SandboxStopper::start_container_stop() {
  std::lock_guard lock(mutex_);
  if (container_started_ || !stop_.container) return;
  container_started_ = true;
  try {
    container_stop_ = std::thread([this] {
      auto stopped = stop_.container();
      std::lock_guard inner(mutex_);
      if (!stopped) container_not_stopped_ = stopped.error();
    });
  } catch (const std::system_error&) {
    // Without a thread podman is not asked; the processes were signalled, or that failure stays.
  }
}

void SandboxStopper::stop() {
  asked_ = true;
  stop_processes();
  start_container_stop();
}

void SandboxStopper::stop_soon() {
  asked_ = true;
  {
    std::lock_guard lock(mutex_);
    if (!finishing_) {
      asked_soon_ = true;
      if (worker_started_) {
        asks_.notify_one();
        return;
      }
      try {
        worker_ = std::thread([this] { work(); });
        worker_started_ = true;
        return;
      } catch (const std::system_error&) {
        asked_soon_ = false;
      }
    }
  }
  // Without a thread of its own, or once the watch is finishing, the stop is the caller's.
  stop();
}

void SandboxStopper::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    asks_.wait(lock, [this] { return asked_soon_ || finishing_; });
    if (!asked_soon_) return;
    asked_soon_ = false;
    lock.unlock();
    stop();
    lock.lock();
  }
}

std::optional<Error> SandboxStopper::finish() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    worker = std::move(worker_);
  }
  asks_.notify_one();
  // An ask already made is carried out first: the worker takes it before it looks at the end.
  if (worker.joinable()) worker.join();
  std::thread podman;
  {
    std::lock_guard lock(mutex_);
    podman = std::move(container_stop_);
  }
  if (podman.joinable()) podman.join();
  std::lock_guard lock(mutex_);
  std::optional<Error> failure;
  if (processes_not_stopped_ && container_not_stopped_) failure = container_not_stopped_;
  processes_not_stopped_.reset();
  container_not_stopped_.reset();
  return failure;
}

}  // namespace kiv
