#pragma once

// A single-line text input: the state (text, cursor, horizontal scroll) that outlives
// frames, its editing keys, and its drawing.

#include <cstddef>
#include <string>
#include <string_view>

#include "terminal/buffer.h"
#include "terminal/keys.h"

namespace kiv::terminal {

/// The text being edited, the cursor as a byte offset on a character boundary, and how many
/// columns are scrolled out at the left.
class TextInputState {
 public:
  TextInputState() = default;
  /// An input holding `text` with the cursor at its end.
  explicit TextInputState(std::string text);

  /// The text as typed (one line, without control characters).
  const std::string& text() const { return text_; }
  /// The cursor's byte offset into `text()`.
  std::size_t cursor() const { return cursor_; }
  /// The columns hidden at the left.
  int scroll() const { return scroll_; }

  /// Replaces the text and puts the cursor at its end.
  void set_text(std::string text);
  /// Inserts `text` at the cursor. The input holds one line: line breaks and tabs become
  /// blanks ("\r\n" one blank), other control characters are left out.
  void insert(std::string_view text);
  /// Deletes the character before the cursor; false when there is none.
  bool backspace();
  /// Deletes the character at the cursor; false when there is none.
  bool delete_forward();
  /// Moves the cursor one character left (over a character's combining marks too).
  void move_left();
  /// Moves the cursor one character right (over a character's combining marks too).
  void move_right();
  /// Moves the cursor before the first character.
  void move_home();
  /// Moves the cursor after the last character.
  void move_end();
  /// Deletes everything before the cursor; false when there is nothing.
  bool delete_to_start();
  /// Deletes the word before the cursor with the blanks between it and the cursor (a word
  /// ends at white space, as a shell's Ctrl-W reads it); false when there is nothing.
  bool delete_word_before();

  /// Applies an editing key: a character without Ctrl or Alt is typed; Backspace, Delete,
  /// Left, Right, Home and End edit and move; Ctrl-U deletes to the start, Ctrl-W the word
  /// before the cursor, Ctrl-A and Ctrl-E move to the start and the end. Returns whether the
  /// key was one of these; any other key, a character with Ctrl or Alt included, changes
  /// nothing.
  bool handle_key(const KeyEvent& key);

  /// The display columns before the cursor.
  int cursor_column() const;
  /// Moves the scroll so that the cursor's column lies within `visible_width` columns.
  void scroll_to_cursor(int visible_width);

 private:
  /// The line-editing keys typed with Ctrl alone.
  bool handle_control_key(char32_t letter);

  std::string text_;
  std::size_t cursor_ = 0;
  int scroll_ = 0;
};

/// Draws `state`'s text in the first row of `area`, its first `state.scroll()` columns
/// hidden, in `style` over the whole row, which it blanks first (nothing drawn there before
/// shows through); a wide character cut by the left edge shows as a blank. Returns where the
/// cursor is on screen (it may lie right of the area when the scroll was not brought to the
/// cursor).
Position render_text_input(const TextInputState& state, Rect area, Buffer& buffer, Style style);

}  // namespace kiv::terminal
