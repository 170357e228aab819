#pragma once

#include <array>
#include <csignal>
#include <optional>

#include "process/interruptible_waits.h"
#include "util/unique_fd.h"

namespace kiv {

/// While a run (or `update-image`, `update-agents`) owns children and directories, SIGINT,
/// SIGTERM and SIGHUP are noted instead of ending the program at once, so every guard still
/// gets to end its child and remove its directory. Until the container starts, every wait on a child gives way to a noted signal
/// (process/interruptible_waits.h). A SIGINT that another process sent (kill, sigqueue) is a
/// request to end, as SIGTERM and SIGHUP are; the terminal's own interrupt (sent by the
/// kernel) reaches podman by itself and is the container's business once it runs. Children
/// start with default dispositions. Dropping the value restores the previous handlers.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  /// The signal received so far, 0 for none: the first request to end, else SIGINT when only
  /// the terminal's interrupt came.
  int received() const;

  /// The first request to end (SIGTERM, SIGHUP, or SIGINT sent by a process); 0 for none.
  int requested() const;

 private:
  static constexpr std::array<int, 3> signals_ = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::optional<InterruptibleWaits> interruptible_waits_;
};

/// The signal a `TerminationSignals` in this process has noted so far (`received`); 0 when
/// none was, or when none is installed. Long steps of a run (copying, waiting for podman) ask
/// it between pieces of work, so that a signal ends them early.
int deferred_termination_signal();

/// The request to end that a `TerminationSignals` in this process has noted (`requested`); 0
/// for none. The run passes it on to podman.
int requested_termination_signal();

/// The read end of the pipe that the handlers of a `TerminationSignals` in this process write
/// a byte to for every signal they note (a terminal's interrupt too), non-blocking; -1 when
/// none is installed. Until the container starts it is the interruptible waits' (which never
/// read it); from then on the wait for podman sleeps on it and empties it.
int termination_wake_descriptor();

}  // namespace kiv
