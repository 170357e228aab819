/*
 * Notes SIGINT, SIGTERM and SIGHUP in process-wide atomics and wakes sleeping waits through a
 * pipe. The handler stores the signal, then writes a byte; the constructor installs it and the
 * destructor puts the previous handlers back. The free functions read the same atomics, so a
 * second object alive at once would reset what the first noted.
 */
#include "run/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kiv {

namespace {

// Read by every thread that waits; lock-free atomics are safe in a signal handler.
std::atomic<int> requested_signal{0};
std::atomic<bool> terminal_interrupt{false};
std::atomic<int> wake_descriptor{-1};
std::atomic<int> wake_reader{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void note_run_termination_signal(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // The terminal's interrupt comes from the kernel; kill and sigqueue leave a code of zero or
  // less.
  if (signal_number == SIGINT && info != nullptr && info->si_code > 0) {
    terminal_interrupt = true;
  } else {
    int none = 0;
    // Succeeds only while the value is 0, so the first request stays: SIGTERM followed by SIGHUP
    // leaves SIGTERM.
    requested_signal.compare_exchange_strong(none, signal_number);
  }
  const unsigned char byte = 1;
  if (const int wake = wake_descriptor.load(); wake >= 0 && ::write(wake, &byte, 1) < 0) {
    // A full pipe already wakes every waiting thread.
  }
  // The write may have changed errno under the code this handler interrupted.
  errno = saved_errno;
}

int noted_signal() {
  if (const int requested = requested_signal.load(); requested != 0) return requested;
  return terminal_interrupt.load() ? SIGINT : 0;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  requested_signal = 0;
  terminal_interrupt = false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
    // Set before the handlers go in, so the first signal already finds the pipe; if pipe2 failed,
    // signals are still noted but wake nothing.
    wake_descriptor = wake_write_.get();
    wake_reader = wake_read_.get();
  }
  struct sigaction action {};
  action.sa_sigaction = note_run_termination_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);
  if (wake_read_) interruptible_waits_.emplace(TerminationRequests{noted_signal, wake_read_.get()});
}

TerminationSignals::~TerminationSignals() {
  interruptible_waits_.reset();
  for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
  // The members close the pipe only after this body, so its number is withdrawn before it can be
  // reused.
  wake_descriptor = -1;
  wake_reader = -1;
  requested_signal = 0;
  terminal_interrupt = false;
}

int TerminationSignals::received() const { return noted_signal(); }

int TerminationSignals::requested() const { return requested_signal; }

int deferred_termination_signal() { return noted_signal(); }

int requested_termination_signal() { return requested_signal; }

int termination_wake_descriptor() { return wake_reader; }

}  // namespace kiv
