#pragma once

#include <array>
#include <csignal>

namespace kiv {

/// While a run owns children and directories, SIGINT, SIGTERM and SIGHUP are noted instead of
/// ending the program at once, so every guard still gets to end its child and remove its
/// directory. podman gets its own signals from the terminal; children start with default
/// dispositions. Dropping the value restores the previous handlers.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  /// The signal received so far, 0 for none.
  int received() const;

 private:
  static constexpr std::array<int, 3> signals_ = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

/// The signal a `TerminationSignals` in this process has noted so far; 0 when none was, or
/// when none is installed. Long steps of a run (copying, waiting for podman) ask it between
/// pieces of work, so that a signal ends them early.
int deferred_termination_signal();

}  // namespace kiv
