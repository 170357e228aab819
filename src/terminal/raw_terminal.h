#pragma once

// The real terminal: standard input and output in raw mode on the alternate screen.
//
// The terminal is restored on every way out: leaving raw mode, dropping the value (normal end
// and error paths), and signals, which arrive through a self-pipe and are handled by `read`:
// - SIGINT, SIGTERM, SIGHUP: `read` fails; dropping the value then restores the terminal and
//   ends the process by that same signal (also when the signal came after the last `read`);
// - SIGTSTP: the terminal is restored and the process stops; when it is continued, raw mode
//   and the full screen are entered again and `read` asks for a repaint;
// - SIGCONT (after a stop by any signal): raw mode is entered again and a repaint asked for;
// - SIGWINCH: `read` asks for a repaint at the new size.
// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes the restoring sequences and the
// saved terminal modes from the signal handler, then dies of the same signal.
// Key release reporting, mouse reporting and other extended modes are never enabled.

#include <termios.h>

#include <array>
#include <csignal>
#include <memory>

#include "terminal/terminal.h"
#include "util/unique_fd.h"

namespace kiv::terminal {

/// The process's terminal; at most one exists at a time.
class RawTerminal : public Terminal {
 public:
  /// Takes standard input and output, which must both be terminals, and installs the signal
  /// handlers. Fails with "failed to initialize terminal: …" when they are not terminals or
  /// another `RawTerminal` exists in the process.
  static Result<std::unique_ptr<RawTerminal>> open();

  /// Leaves raw mode, puts the earlier signal handlers back, and, when a termination signal
  /// ended the reading or came after the last read, ends the process by that signal.
  ~RawTerminal() override;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  /// The window size; 80×24 when the terminal reports none.
  Result<Size> size() override;
  /// Waits for input or a signal. Fails with "interrupted by signal N" after SIGINT, SIGTERM or
  /// SIGHUP, and when standard input is closed or cannot be read.
  Result<TerminalInput> read(std::optional<std::chrono::milliseconds> timeout) override;
  Result<void> write(std::string_view bytes) override;
  Result<void> enter_raw_mode() override;
  Result<void> leave_raw_mode() override;
  /// Sets the raw modes derived from the modes saved on entering again and writes the
  /// full-screen sequences again. Fails with "failed to restore the terminal: …".
  Result<void> restore_raw_mode() override;

  /// The termination signal that ended the reading, 0 for none.
  int termination_signal() const { return termination_signal_; }

 private:
  RawTerminal(UniqueFd signal_read, UniqueFd signal_write);
  /// Restores the saved modes and the main screen without giving up raw mode's bookkeeping.
  void restore_now();
  /// Handles the signals noted in the self-pipe; sets `resized` when a repaint is due.
  Result<void> handle_signals(bool& resized);
  /// Restores the terminal, stops the process, and on continuing enters raw mode again.
  void suspend();

  static constexpr std::array<int, 6> HANDLED_SIGNALS = {SIGWINCH, SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP};
  static constexpr std::array<int, 5> CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

  UniqueFd signal_read_;
  UniqueFd signal_write_;
  std::array<struct sigaction, HANDLED_SIGNALS.size()> previous_handlers_{};
  std::array<struct sigaction, CRASH_SIGNALS.size()> previous_crash_handlers_{};
  bool raw_ = false;
  int termination_signal_ = 0;
};

}  // namespace kiv::terminal
