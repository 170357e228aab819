#pragma once

// Waiting for input while SIGINT, SIGTERM or SIGHUP must still end the wait. Whichever thread
// a signal reaches (a background thread, such as the release check's, gets process-directed
// signals as often as the main thread), its handler writes the signal's number to a pipe
// that the waiting thread polls beside its input: no signal is missed between a look at a
// flag and the start of the wait.

#include <array>
#include <csignal>

#include "util/unique_fd.h"

namespace kiv {

/// While it lives, SIGINT, SIGTERM and SIGHUP are caught process-wide and noted in a pipe
/// instead of reaching the program's own handlers (a signal the program ignores stays
/// ignored). Dropping it puts the previous handlers back. At most one lives at a time; it is
/// neither copied nor moved, since the handlers write to its pipe.
class TerminationSignalPipe {
 public:
  TerminationSignalPipe();
  ~TerminationSignalPipe();
  TerminationSignalPipe(const TerminationSignalPipe&) = delete;
  TerminationSignalPipe& operator=(const TerminationSignalPipe&) = delete;

  /// Readable when a signal has been noted; -1 when no pipe could be made (nothing is caught
  /// then, and the program's handlers stay as they were).
  int descriptor() const { return read_end_.get(); }

  /// The first signal noted and not taken yet; 0 for none. Never blocks.
  int take() const;

 private:
  static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};

  UniqueFd read_end_;
  UniqueFd write_end_;
  std::array<struct sigaction, SIGNALS.size()> previous_{};
  std::array<bool, SIGNALS.size()> installed_{};
};

}  // namespace kiv
