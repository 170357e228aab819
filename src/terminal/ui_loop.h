#pragma once

// The one loop of the full-screen UIs: a UI is a state, a render function and an event
// handler; this loop takes the terminal over, draws a frame before every event, hands the
// events to the handler until it quits, and gives the terminal back the same way for every
// UI and on every way out.
//
// What the loop keeps for every UI:
// - raw mode and the full screen (alternate screen, hidden cursor, bracketed paste) are
//   entered first; a failure there ends the loop before anything is drawn;
// - a resize (or a continue after a stop) repaints every cell at the new size and is not
//   handed on;
// - a paste arrives whole as one `PasteEvent` even when the terminal delivers it in pieces
//   (`EventReader::PASTE_IDLE_TIMEOUT`); the handler may ignore it;
// - a termination signal fails the terminal's read, which ends the loop with that error; the
//   terminal (`RawTerminal`) then restores itself and ends the process by the signal;
// - raw mode is left at the end whatever ended the loop, and a failure to leave it is handed
//   back beside the loop's own result, so that each command says it its own way.

#include <functional>

#include "terminal/frame.h"
#include "terminal/keys.h"
#include "terminal/screen.h"
#include "terminal/terminal.h"
#include "util/error.h"

namespace kiv::terminal {

/// What the UI does after an event.
enum class UiStep { Continue, Quit };

/// Draws one frame of the UI's state as it is now.
using UiRender = std::function<void(Frame& frame)>;

/// Lent to the event handler while it handles one event.
class UiLoopControl {
 public:
  UiLoopControl(Terminal& terminal, Screen& screen, const UiRender& render)
      : terminal_(terminal), screen_(screen), render_(render) {}

  /// For a step that blocks the loop (a child program the step starts may reach the
  /// terminal): draws a frame of the state as it is now, runs `step`, then puts raw mode and
  /// the full screen back and has the next frame repaint every cell. A failure to draw or to
  /// restore is not reported here: it shows again at the loop's next draw or read.
  void run_blocking(const std::function<void()>& step);

 private:
  Terminal& terminal_;
  Screen& screen_;
  const UiRender& render_;
};

/// Handles a key or a paste (never a resize) and says whether the UI goes on.
using UiEventHandler = std::function<UiStep(const Event& event, UiLoopControl& loop)>;

/// How the loop ended.
struct UiLoopEnd {
  /// Empty when the handler quit; the terminal's error when raw mode could not be entered or
  /// a draw or a read failed.
  Result<void> run;
  /// Leaving raw mode at the end; its failure does not change `run`.
  Result<void> restore;
};

/// Runs a UI on `terminal` (which it borrows): enters raw mode, then draws with `render` and
/// waits for an event, handing each key and paste to `on_event`, until it returns `Quit` or
/// the terminal fails. Leaves raw mode on every way out.
UiLoopEnd run_ui_loop(Terminal& terminal, const UiRender& render, const UiEventHandler& on_event);

}  // namespace kiv::terminal
