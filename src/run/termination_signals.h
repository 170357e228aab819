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

}  // namespace kiv
