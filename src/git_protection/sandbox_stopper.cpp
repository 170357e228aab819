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

Result<void> SandboxStopper::start(const ThreadStart& start_thread) {
  std::lock_guard lock(mutex_);
  if (!worker_started_ && !finishing_) {
    auto worker = start_thread([this] { work(); });
    if (!worker) return std::unexpected(worker.error());
    worker_ = std::move(*worker);
    worker_started_ = true;
  }
  if (stop_.container && !container_stop_.joinable() && !container_finishing_) {
    auto podman = start_thread([this] { stop_container_when_asked(); });
    if (!podman) return std::unexpected(podman.error());
    container_stop_ = std::move(*podman);
  }
  return {};
}

void SandboxStopper::start_container_stop() {
  std::lock_guard lock(mutex_);
  if (container_asked_ || !stop_.container) return;
  container_asked_ = true;
  if (container_stop_.joinable()) {
    // Started ahead, and waiting for this.
    container_asks_.notify_one();
    return;
  }
  try {
    container_stop_ = std::thread([this] { stop_container_when_asked(); });
  } catch (const std::system_error&) {
    // Without a thread podman is not asked; the processes were signalled, or that failure stays.
  }
}

void SandboxStopper::stop_container_when_asked() {
  std::unique_lock lock(mutex_);
  container_asks_.wait(lock, [this] { return container_asked_ || container_finishing_; });
  if (!container_asked_) return;
  lock.unlock();
  auto stopped = stop_.container();
  lock.lock();
  if (!stopped) container_not_stopped_ = stopped.error();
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
  // Only then: the worker's last ask may start podman's stop.
  std::thread podman;
  {
    std::lock_guard lock(mutex_);
    container_finishing_ = true;
    podman = std::move(container_stop_);
  }
  container_asks_.notify_one();
  if (podman.joinable()) podman.join();
  std::lock_guard lock(mutex_);
  std::optional<Error> failure;
  if (processes_not_stopped_ && container_not_stopped_) failure = container_not_stopped_;
  processes_not_stopped_.reset();
  container_not_stopped_.reset();
  return failure;
}

}  // namespace kiv
