#include "run/termination_signals.h"

namespace kiv {

namespace {

volatile std::sig_atomic_t deferred_signal = 0;

extern "C" void remember_signal(int signal_number) { deferred_signal = signal_number; }

}  // namespace

TerminationSignals::TerminationSignals() {
  deferred_signal = 0;
  struct sigaction action {};
  action.sa_handler = remember_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
  deferred_signal = 0;
}

int TerminationSignals::received() const { return deferred_signal; }

int deferred_termination_signal() { return deferred_signal; }

}  // namespace kiv
