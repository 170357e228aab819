#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "util/error.h"
#include "util/thread_start.h"

namespace kiv {

/// What the watch does to a sandbox that planted a redirect.
struct SandboxStop {
  /// Ends the sandbox's processes at once (`kill_container_processes`), on the calling
  /// thread; asked again with each planted entry until it succeeds.
  std::function<Result<void>()> processes;
  /// Has podman stop the container, once, on a thread of its own: podman takes seconds, and
  /// the watch goes on meanwhile. Its failure is said only when `processes` failed too.
  std::function<Result<void>()> container;
};

/// Stops the sandbox for any thread of the watch: the processes at once on the asking thread
/// (again on each ask until it worked), podman once on a thread of its own. Nothing here waits
/// for another thread: the watch that moves planted names asks from its own thread. Not to be
/// moved.
class SandboxStopper {
 public:
  explicit SandboxStopper(SandboxStop stop) : stop_(std::move(stop)) {}
  SandboxStopper(const SandboxStopper&) = delete;
  SandboxStopper& operator=(const SandboxStopper&) = delete;
  ~SandboxStopper() { (void)finish(); }

  /// Starts, before the sandbox does, the threads that `stop_soon` and podman's stop run on,
  /// so that no stop needs a thread then; fails with the system's reason when it refuses one.
  /// Without it, each starts when first needed.
  Result<void> start(const ThreadStart& start_thread = kiv::start_thread);

  /// Stops the sandbox: its processes, unless that already worked, and podman's stop, once.
  void stop();

  /// As `stop`, on a thread of this stopper's own, so that the caller goes on at once: finding
  /// the container's processes looks through every process of the machine, which a busy
  /// machine makes slow. Asked again, it tries the processes again unless that worked.
  void stop_soon();

  /// Whether the sandbox's processes were signalled.
  bool processes_stopped() const { return processes_stopped_; }

  /// Whether the sandbox was asked to stop at all.
  bool asked() const { return asked_; }

  /// Waits for podman's stop; the error to tell the user when neither way stopped the sandbox.
  /// Harmless when repeated.
  std::optional<Error> finish();

 private:
  /// The processes, unless that already worked, and podman's stop, once.
  void stop_processes();
  void start_container_stop();
  /// `stop_soon`'s thread: each ask, until `finish`.
  void work();
  /// Podman's thread: its stop once asked, or nothing once finishing.
  void stop_container_when_asked();

  SandboxStop stop_;
  std::atomic<bool> asked_ = false;
  std::atomic<bool> processes_stopped_ = false;
  std::mutex mutex_;  ///< guards what follows but the threads themselves
  std::optional<Error> processes_not_stopped_;
  std::optional<Error> container_not_stopped_;  ///< written by `container_stop_`, read after its join
  bool container_asked_ = false;
  bool container_finishing_ = false;
  std::condition_variable container_asks_;  ///< wakes `container_stop_`
  std::thread container_stop_;
  std::condition_variable asks_;  ///< wakes `worker_`
  bool asked_soon_ = false;       ///< an ask `worker_` has not taken yet
  bool finishing_ = false;
  bool worker_started_ = false;
  std::thread worker_;
};

}  // namespace kiv
