#pragma once

// A terminal in memory for tests: a fixed (or scripted) size, scripted input, and every byte
// written captured and applied to a screen model that interprets the sequences this layer
// writes, so a test can read back what a real terminal would show.

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "terminal/buffer.h"
#include "terminal/terminal.h"

namespace kiv::terminal {

/// What a terminal shows after some output: the cells, the cursor and the modes this layer
/// switches. Understands text, cursor moves, clearing, styles and the mode switches; counts
/// anything else (other sequences, control bytes) in `unexpected_bytes`.
class ScreenModel {
 public:
  /// A blank screen of `size`, cursor at the top left and shown.
  explicit ScreenModel(Size size);

  /// Applies written bytes. A sequence split between calls is completed by the next call.
  void apply(std::string_view bytes);
  /// Changes the size; the cells are cleared.
  void resize(Size size);

  /// The cells shown.
  const Buffer& cells() const { return cells_; }
  /// Row `y` as text.
  std::string row_text(int y) const { return cells_.row_text(y); }
  Position cursor() const { return cursor_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_screen() const { return alternate_screen_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  /// Bytes that were neither text nor a sequence understood here.
  std::size_t unexpected_bytes() const { return unexpected_bytes_; }

 private:
  void apply_sequence(std::string_view parameters, char final_byte);
  void apply_style(std::string_view parameters);
  void put_text(std::string_view text);

  Buffer cells_;
  Position cursor_;
  CellStyle style_;
  bool cursor_visible_ = true;
  bool alternate_screen_ = false;
  bool bracketed_paste_ = false;
  std::size_t unexpected_bytes_ = 0;
  std::string partial_;
};

/// A scripted terminal.
class MemoryTerminal : public Terminal {
 public:
  /// A terminal of `size` with no input scripted.
  explicit MemoryTerminal(Size size);

  /// The next read returns `bytes`.
  void push_input(std::string bytes);
  /// The next read returns nothing, as when the time-out passed without input.
  void push_timeout();
  /// The next read reports a resize to `size` (the size changes when it is read).
  void push_resize(Size size);
  /// Whether scripted input is left.
  bool input_left() const { return !script_.empty(); }

  /// Every byte written so far.
  const std::string& output() const { return output_; }
  void clear_output() { output_.clear(); }
  /// The output applied to a screen model of this terminal's size.
  const ScreenModel& screen() const { return screen_; }
  bool in_raw_mode() const { return raw_; }
  /// The time-outs the reads were given, in order (unset for a blocking read).
  const std::vector<std::optional<std::chrono::milliseconds>>& read_timeouts() const { return timeouts_; }

  Result<Size> size() override { return size_; }
  /// The next scripted input; fails with "no more scripted input" when the script is done.
  Result<TerminalInput> read(std::optional<std::chrono::milliseconds> timeout) override;
  Result<void> write(std::string_view bytes) override;
  Result<void> enter_raw_mode() override;
  Result<void> leave_raw_mode() override;
  /// Writes the full-screen sequences again and counts the call.
  Result<void> restore_raw_mode() override;
  /// How often raw mode was restored.
  std::size_t raw_mode_restores() const { return raw_mode_restores_; }

 private:
  struct Timeout {};
  using Step = std::variant<std::string, Timeout, Size>;

  Size size_;
  std::deque<Step> script_;
  std::string output_;
  ScreenModel screen_;
  bool raw_ = false;
  std::size_t raw_mode_restores_ = 0;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts_;
};

}  // namespace kiv::terminal
