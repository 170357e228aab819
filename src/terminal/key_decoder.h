#pragma once

// The key decoder: turns the bytes a terminal sends into key and paste events. It is pure:
// bytes go in, events come out, and time enters only through `expire`, which the reader
// calls when no byte followed an incomplete sequence within the escape time-out (a lone Esc
// and the start of an arrow key's sequence look the same until then).
//
// Understood: UTF-8 text; Ctrl with letters and Ctrl-Space; Alt as an Esc prefix; CSI and SS3
// sequences for arrows, Home/End, Insert/Delete, PageUp/PageDown, BackTab and F1 to F12,
// with xterm's modifier parameter; bracketed paste. Any other sequence (mouse, focus, key
// release reports, which the layer never enables) is consumed and dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/keys.h"

namespace kiv::terminal {

/// Decodes terminal input. Keeps the bytes of an incomplete sequence between calls.
class KeyDecoder {
 public:
  /// Longest paste kept; the rest of a longer paste is read and dropped.
  static constexpr std::size_t MAX_PASTE_BYTES = 1 << 20;
  /// Longest escape sequence understood; a longer one is dropped.
  static constexpr std::size_t MAX_SEQUENCE_BYTES = 64;

  /// Decodes `bytes` after whatever was kept; returns the events completed, in order.
  std::vector<Event> feed(std::string_view bytes);
  /// Whether bytes are kept that wait for more (then the reader waits only the escape
  /// time-out before calling `expire`).
  bool pending() const { return !kept_.empty() || in_paste_; }
  /// Whether a bracketed paste has begun and its end marker not yet come.
  bool in_paste() const { return in_paste_; }
  /// Ends what is kept as if no more bytes will follow: a lone Esc is the Esc key, Esc with
  /// one more byte is that key with Alt, an unfinished sequence is dropped, an unfinished
  /// UTF-8 character is U+FFFD, and an unfinished paste is delivered as it is.
  std::vector<Event> expire();

 private:
  /// Decodes from the start of `kept_`; returns false when more bytes are needed.
  bool decode_one(std::vector<Event>& out, bool final);
  void feed_paste(std::vector<Event>& out);

  std::string kept_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace kiv::terminal
