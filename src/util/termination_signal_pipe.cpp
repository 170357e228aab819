/*
 * Turns termination signals into bytes in a non-blocking pipe. The constructor makes the pipe and
 * then installs the handler, which writes each signal's number; `take` reads one number back. The
 * handler reaches the pipe only through a file-wide descriptor, so that is set before the handlers
 * go in and cleared after the previous ones are back.
 */
#include "util/termination_signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {

namespace {

volatile std::sig_atomic_t note_descriptor = -1;

extern "C" void note_termination_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  if (note_descriptor >= 0 && ::write(note_descriptor, &byte, 1) < 0) {
    // A full pipe already holds a note that wakes the reader.
  }
  // The interrupted code may be about to read errno, which a failed write would have overwritten.
  errno = saved_errno;
}

}  // namespace

TerminationSignalPipe::TerminationSignalPipe() {
  int ends[2];
  // Non-blocking at both ends: a full pipe cannot hang the handler, nor an empty one `take`.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
  note_descriptor = write_end_.get();
  struct sigaction note {};
  note.sa_handler = note_termination_signal;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    // An ignored signal keeps its `installed_` entry false, so the destructor leaves it alone.
    if (::sigaction(SIGNALS[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(SIGNALS[i], &note, nullptr) == 0;
  }
}

TerminationSignalPipe::~TerminationSignalPipe() {
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    if (installed_[i]) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
  }
  note_descriptor = -1;
}

int TerminationSignalPipe::take() const {
  unsigned char byte = 0;
  if (!read_end_ || ::read(read_end_.get(), &byte, 1) != 1) return 0;
  return byte;
}

}  // namespace kiv
