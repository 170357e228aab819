/*
 * Runs the process's real terminal over standard input and output. `open` admits one instance,
 * whose constructor installs the signal handlers; enter_raw_mode saves the terminal modes that
 * leave_raw_mode, `suspend` and the crash handler put back. The ordinary handler only writes the
 * signal's number into a pipe, which `read` polls beside the input, so that handle_signals does
 * the work outside the handler. A termination signal makes reads fail and is raised again by the
 * destructor, after the terminal and the earlier handlers are back.
 */
#include "terminal/raw_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "terminal/ansi.h"

namespace kiv::terminal {

namespace {

// What the signal handlers read. Only one RawTerminal exists at a time.
volatile std::sig_atomic_t signal_pipe_write = -1;
// Nonzero while `saved_modes` holds modes that a crash would have to put back.
volatile std::sig_atomic_t restore_armed = 0;
struct termios saved_modes {};
// Claimed with an atomic exchange, so two simultaneous calls of `open` cannot both succeed.
std::atomic<bool> instance_exists{false};

extern "C" void note_signal(int signal_number) {
  // The handler may interrupt code that is about to check `errno`, so its own write must not
  // change it.
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  if (signal_pipe_write >= 0 && ::write(signal_pipe_write, &byte, 1) < 0) {
    // A full pipe already holds enough notes to wake the reader.
  }
  errno = saved_errno;
}

extern "C" void restore_on_crash(int signal_number) {
  // Works on globals and direct system calls, since a handler has no object at hand and may use
  // only async-signal-safe functions.
  if (restore_armed != 0) {
    if (::write(STDOUT_FILENO, ansi::LEAVE_FULL_SCREEN.data(), ansi::LEAVE_FULL_SCREEN.size()) < 0) {
      // Nothing more can be done for the screen; the modes below matter more.
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
  }
  // The handler was installed with SA_RESETHAND: raising again dies of the default action.
  ::raise(signal_number);
}

std::string signal_name(int signal_number) {
  const char* abbreviation = sigabbrev_np(signal_number);
  if (abbreviation == nullptr) return fmt::format("signal {}", signal_number);
  return fmt::format("SIG{}", abbreviation);
}

/// `saved` with input unprocessed, no echo, no signals from keys, and output unprocessed.
struct termios raw_modes(const struct termios& saved) {
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= static_cast<tcflag_t>(CS8);
  // A read returns as soon as one byte is there; time-outs are left to `poll`.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

}  // namespace

Result<std::unique_ptr<RawTerminal>> RawTerminal::open() {
  if (::isatty(STDIN_FILENO) == 0) return fail("failed to initialize terminal: standard input is not a terminal");
  if (::isatty(STDOUT_FILENO) == 0) return fail("failed to initialize terminal: standard output is not a terminal");
  if (instance_exists.exchange(true)) return fail("failed to initialize terminal: the terminal is already in use");
  int ends[2];
  // Non-blocking ends keep the handler from hanging on a full pipe and let the reading loops stop
  // once it is empty. O_CLOEXEC closes both ends in programs started with exec.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    instance_exists = false;
    return os_failure("failed to initialize terminal", error);
  }
  return std::unique_ptr<RawTerminal>(new RawTerminal(UniqueFd(ends[0]), UniqueFd(ends[1])));
}

RawTerminal::RawTerminal(UniqueFd signal_read, UniqueFd signal_write)
    : signal_read_(std::move(signal_read)), signal_write_(std::move(signal_write)) {
  // Set before the handlers are installed, so the first signal already finds the pipe.
  signal_pipe_write = signal_write_.get();
  struct sigaction note {};
  note.sa_handler = note_signal;
  // Restarts many interrupted calls, but not `poll`, which is why `read` handles EINTR itself.
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < HANDLED_SIGNALS.size(); ++i) {
    ::sigaction(HANDLED_SIGNALS[i], &note, &previous_handlers_[i]);
  }
  struct sigaction crash {};
  crash.sa_handler = restore_on_crash;
  // SA_RESETHAND brings back the default action on entry, and SA_NODEFER leaves the signal
  // unblocked, so the `raise` inside the handler takes effect at once.
  crash.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  sigemptyset(&crash.sa_mask);
  for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
    ::sigaction(CRASH_SIGNALS[i], &crash, &previous_crash_handlers_[i]);
  }
}

RawTerminal::~RawTerminal() {
  (void)leave_raw_mode();
  for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
    ::sigaction(CRASH_SIGNALS[i], &previous_crash_handlers_[i], nullptr);
  }
  for (std::size_t i = 0; i < HANDLED_SIGNALS.size(); ++i) {
    ::sigaction(HANDLED_SIGNALS[i], &previous_handlers_[i], nullptr);
  }
  // Cleared after the handlers are replaced and before the pipe closes with the members, so no
  // note goes to a closed descriptor.
  signal_pipe_write = -1;
  // A termination signal that came while the UI's last step ran (a save, say) was noted but
  // never read; it ends the process all the same. Any later one met the earlier handlers.
  unsigned char notes[64];
  ssize_t count = 0;
  while ((count = ::read(signal_read_.get(), notes, sizeof notes)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      const int signal_number = notes[i];
      // The first termination signal wins; notes of other signals, such as a resize, no longer
      // matter here.
      if (termination_signal_ == 0 &&
          (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP)) {
        termination_signal_ = signal_number;
      }
    }
  }
  // Released before the `raise` below, which may not return.
  instance_exists = false;
  if (termination_signal_ != 0) {
    // The terminal is back; now end as the signal asked, so the parent sees why.
    ::signal(termination_signal_, SIG_DFL);
    ::raise(termination_signal_);
  }
}

Result<Size> RawTerminal::size() {
  struct winsize window {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) != 0) {
    return os_failure("failed to read the terminal size", errno);
  }
  // A terminal that does not know its size reports zeros.
  if (window.ws_col == 0 || window.ws_row == 0) return Size{80, 24};
  return Size{window.ws_col, window.ws_row};
}

Result<void> RawTerminal::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Happens when the descriptor is non-blocking; waiting until it can be written avoids a busy
      // loop.
      if (errno == EAGAIN) {
        struct pollfd out {STDOUT_FILENO, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      return os_failure("failed to write to the terminal", errno);
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> RawTerminal::enter_raw_mode() {
  if (raw_) return {};
  struct termios modes {};
  if (::tcgetattr(STDIN_FILENO, &modes) != 0) return os_failure("failed to initialize terminal", errno);
  saved_modes = modes;
  // Armed after the modes are saved and before they change, so a crash in between finds valid
  // modes to restore.
  restore_armed = 1;
  const struct termios raw = raw_modes(modes);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    const int error = errno;
    restore_armed = 0;
    return os_failure("failed to initialize terminal", error);
  }
  raw_ = true;
  if (auto written = write(ansi::ENTER_FULL_SCREEN); !written) {
    // Takes back the mode change, so a failed call does not leave the terminal raw.
    restore_now();
    raw_ = false;
    restore_armed = 0;
    return fail("failed to initialize terminal: {}", written.error().message);
  }
  return {};
}

void RawTerminal::restore_now() {
  (void)write(ansi::LEAVE_FULL_SCREEN);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
}

Result<void> RawTerminal::leave_raw_mode() {
  if (!raw_) return {};
  // Cleared first, so a later call, such as the destructor's, does nothing even if this one fails.
  raw_ = false;
  auto written = write(ansi::LEAVE_FULL_SCREEN);
  // The modes are restored even when the write failed; the write's error is then the one reported.
  const int restored = ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
  const int error = errno;
  // Disarmed only now, so a crash during the steps above still restores the terminal.
  restore_armed = 0;
  if (!written) return std::unexpected(written.error());
  if (restored != 0) return os_failure("failed to restore the terminal", error);
  return {};
}

Result<void> RawTerminal::restore_raw_mode() {
  if (!raw_) return {};
  // Built from the saved modes, not the current ones, which another program may have changed.
  const struct termios raw = raw_modes(saved_modes);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return os_failure("failed to restore the terminal", errno);
  if (auto written = write(ansi::ENTER_FULL_SCREEN); !written) {
    return fail("failed to restore the terminal: {}", written.error().message);
  }
  return {};
}

void RawTerminal::suspend() {
  // `raw_` stays true here; restore_raw_mode relies on it to enter raw mode again after the stop.
  if (raw_) restore_now();
  struct sigaction default_action {};
  // The installed handler would only note the signal; the default action is what stops the
  // process.
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &default_action, &ours);
  ::raise(SIGTSTP);  // stops here until continued
  ::sigaction(SIGTSTP, &ours, nullptr);
  (void)restore_raw_mode();
}

Result<void> RawTerminal::handle_signals(bool& resized) {
  unsigned char notes[64];
  ssize_t count = 0;
  while ((count = ::read(signal_read_.get(), notes, sizeof notes)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      const int signal_number = notes[i];
      if (signal_number == SIGWINCH) {
        resized = true;
      } else if (signal_number == SIGTSTP) {
        suspend();
        // Reported as a resize because the size may have changed while the program was stopped.
        resized = true;
      } else if (signal_number == SIGCONT) {
        // Whoever stopped the program may have changed the modes meanwhile.
        (void)restore_raw_mode();
        resized = true;
      } else if (termination_signal_ == 0) {
        // Kept for good: later reads fail at once, and the destructor still knows which signal to
        // raise.
        termination_signal_ = signal_number;
      }
    }
  }
  if (termination_signal_ != 0) return fail("interrupted by {}", signal_name(termination_signal_));
  return {};
}

Result<TerminalInput> RawTerminal::read(std::optional<std::chrono::milliseconds> timeout) {
  if (termination_signal_ != 0) return fail("interrupted by {}", signal_name(termination_signal_));
  // Capped at 1 << 30 milliseconds, about 12 days, to fit the int that `poll` takes; -1 waits
  // without limit.
  const int wait = timeout ? static_cast<int>(std::min<long long>(timeout->count(), 1 << 30)) : -1;
  for (;;) {
    struct pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_read_.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, wait);
    if (ready < 0) {
      // The handler's note stays in the pipe, so the next `poll` finds it.
      if (errno == EINTR) continue;
      return os_failure("failed to read the terminal", errno);
    }
    TerminalInput input;
    if ((watched[1].revents & POLLIN) != 0) {
      // Signals come before input, so a termination ends the read even when bytes are waiting.
      if (auto handled = handle_signals(input.resized); !handled) return std::unexpected(handled.error());
    }
    // A hang-up or error also leads to a read, which then reports the closed input or the failure.
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char bytes[4096];
      const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
      if (count > 0) {
        input.bytes.assign(bytes, static_cast<std::size_t>(count));
      } else if (count == 0) {
        return fail("failed to read the terminal: input closed");
      } else if (errno != EINTR && errno != EAGAIN) {
        return os_failure("failed to read the terminal", errno);
      }
    }
    // An empty result is returned only for a time-out. If the wake-up brought neither bytes nor a
    // resize, the loop waits again.
    if (ready == 0 || !input.bytes.empty() || input.resized) return input;
  }
}

}  // namespace kiv::terminal
