#pragma once

// Waits on children that end early once this program has been asked to end. The run notes
// SIGTERM, SIGHUP and SIGINT instead of dying, so that every guard still cleans up; a child
// that hangs meanwhile (a podman waiting on its storage lock) would otherwise hold the run for
// as long as it likes. While waits are interruptible, every wait on a child in this process
// (`Child::wait` and `run_captured`, on any thread) also watches for a noted request: the
// child (its group, when it leads one) gets SIGTERM, `CHILD_STOP_GRACE` to end, then SIGKILL,
// and once it is reaped the wait fails with `interruption_error`.

#include <chrono>

#include "util/error.h"

namespace kiv {

/// How long a child that this program stops gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds CHILD_STOP_GRACE{2};

/// Where the signal handlers note a request to end, readable from any thread.
struct TerminationRequests {
  /// The signal noted so far, 0 for none; it only reads what a handler stored.
  int (*noted)() = nullptr;
  /// Becomes readable once a signal is noted and stays so (nothing here reads it).
  int wake_descriptor = -1;
};

/// While it lives, and until `end_interruptible_waits`, waits give way to `requests`. At most
/// one lives at a time, and the descriptor must stay open as long as any thread may wait.
class InterruptibleWaits {
 public:
  explicit InterruptibleWaits(TerminationRequests requests);
  ~InterruptibleWaits();
  InterruptibleWaits(const InterruptibleWaits&) = delete;
  InterruptibleWaits& operator=(const InterruptibleWaits&) = delete;
};

/// From here on waits wait for their children to the end again: once the container started,
/// a signal is passed on to podman, and what follows is clean-up that must finish.
void end_interruptible_waits();

/// The signal waits give way to now: 0 while none is noted or waits are not interruptible.
int pending_interruption();

/// The descriptor that wakes a waiting thread once a request is noted; -1 while waits are
/// not interruptible.
int interruption_wake_descriptor();

/// The failure of a wait that gave way to `signal_number`: "interrupted by signal N", with
/// the os code EINTR.
Error interruption_error(int signal_number);

/// Whether `error` is a wait's report that it gave way.
bool is_interruption(const Error& error);

}  // namespace kiv
