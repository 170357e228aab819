#pragma once

// The terminal as the UIs see it: a size, input read with a time-out, output written in one
// go, and the full-screen raw mode entered and left. The real implementation is
// `RawTerminal`; tests use `MemoryTerminal`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/geometry.h"
#include "util/error.h"

namespace kiv::terminal {

/// What one read brought.
struct TerminalInput {
  /// The bytes read; empty when the time-out passed first or only `resized` is reported.
  std::string bytes;
  /// The screen must be drawn anew at the current size: the terminal was resized, or the
  /// program was continued after a stop.
  bool resized = false;
};

/// A terminal seam with state.
class Terminal {
 public:
  virtual ~Terminal() = default;

  /// The current size in cells.
  virtual Result<Size> size() = 0;
  /// Waits for input at most `timeout` (forever when unset) and returns what came: bytes,
  /// a repaint request, or nothing when the time-out passed. An error ends the UI.
  virtual Result<TerminalInput> read(std::optional<std::chrono::milliseconds> timeout) = 0;
  /// Writes `bytes` whole.
  virtual Result<void> write(std::string_view bytes) = 0;
  /// Enters raw mode and the full screen: the alternate screen, cleared, the cursor hidden,
  /// bracketed paste on. The error's text begins with "failed to initialize terminal".
  virtual Result<void> enter_raw_mode() = 0;
  /// Leaves it: bracketed paste off, cursor shown, the main screen and the terminal's
  /// earlier modes back. Does nothing when not entered.
  virtual Result<void> leave_raw_mode() = 0;
  /// Puts raw mode and the full screen back as `enter_raw_mode` set them, after something
  /// else may have changed the terminal (a child program); the caller then repaints every
  /// cell. Does nothing when not in raw mode.
  virtual Result<void> restore_raw_mode() = 0;
};

/// Leaves raw mode when a `RawModeGuard` is dropped.
struct LeaveRawMode {
  void operator()(Terminal* terminal) const { (void)terminal->leave_raw_mode(); }
};

/// Holds a terminal (which it borrows) in raw mode until dropped, whatever ends the scope.
using RawModeGuard = std::unique_ptr<Terminal, LeaveRawMode>;

/// Enters raw mode on `terminal` and returns the guard that leaves it; the error of
/// `enter_raw_mode` otherwise.
inline Result<RawModeGuard> enter_raw_mode(Terminal& terminal) {
  if (auto entered = terminal.enter_raw_mode(); !entered) return std::unexpected(entered.error());
  return RawModeGuard(&terminal);
}

}  // namespace kiv::terminal
