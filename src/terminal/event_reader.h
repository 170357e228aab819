#pragma once

// Reading input events from a terminal: bytes through the key decoder, with the escape
// time-out that tells a lone Esc from the start of a sequence.

#include <chrono>
#include <deque>

#include "terminal/key_decoder.h"
#include "terminal/keys.h"
#include "terminal/terminal.h"

namespace kiv::terminal {

/// Turns a terminal's input into events, one at a time.
class EventReader {
 public:
  /// How long an incomplete sequence waits for its next byte before it counts as typed.
  static constexpr std::chrono::milliseconds DEFAULT_ESCAPE_TIMEOUT{50};
  /// How long a begun paste waits for its next bytes. A terminal may deliver a long paste in
  /// pieces with pauses far beyond the escape time-out; cut at the escape time-out, the rest
  /// would arrive as typed keys, its line breaks as Enter.
  static constexpr std::chrono::milliseconds PASTE_IDLE_TIMEOUT{2000};

  /// Reads from `terminal`, which it borrows.
  explicit EventReader(Terminal& terminal, std::chrono::milliseconds escape_timeout = DEFAULT_ESCAPE_TIMEOUT)
      : terminal_(terminal), escape_timeout_(escape_timeout) {}

  /// The next event, waiting as long as it takes. A repaint request of the terminal comes as
  /// `ResizeEvent` before the keys read with it. A read error is returned as it is.
  Result<Event> next();

 private:
  Terminal& terminal_;
  std::chrono::milliseconds escape_timeout_;
  KeyDecoder decoder_;
  std::deque<Event> queued_;
};

}  // namespace kiv::terminal
