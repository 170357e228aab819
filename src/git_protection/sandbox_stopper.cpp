#include "git_protection/sandbox_stopper.h"

#include <system_error>

namespace kiv {

void SandboxStopper::stop() {
  asked_ = true;
  if (!processes_stopped_) {
    // Two threads may both signal the processes: killing twice harms nothing, and neither
    // waits for the other.
    auto stopped = stop_.processes ? stop_.processes() : Result<void>(fail("no way to stop it"));
    std::lock_guard lock(mutex_);
    if (stopped) {
      processes_stopped_ = true;
      processes_not_stopped_.reset();
    } else if (!processes_stopped_) {
      processes_not_stopped_ = stopped.error();
    }
  }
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

std::optional<Error> SandboxStopper::finish() {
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
