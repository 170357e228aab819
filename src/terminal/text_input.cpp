/*
 * Edits one line of UTF-8 text and draws the stretch of it in view. Added text goes through
 * `insert`, which cleans it, while moves and deletions step by whole characters so that the byte
 * cursor stays on a boundary. Keys arrive through `handle_key`, which calls the same editing
 * methods. Apart from `set_text`, edits leave the scroll alone, so `scroll_to_cursor` has to run
 * after them and before `render_text_input` for the cursor to be in view.
 */
#include "terminal/text_input.h"

#include <algorithm>

#include "terminal/text_width.h"
#include "util/text.h"

namespace kiv::terminal {

namespace {

/// The start of the character that ends at `offset`.
std::size_t previous_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0) return 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx): in "aé", from offset 3, index 2 is such a
  // byte and index 1 is the lead byte returned.
  std::size_t index = offset - 1;
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0u) == 0x80u) --index;
  return index;
}

/// The end of the character that starts at `offset`.
std::size_t next_boundary(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  return offset + decode_code_point(text, offset).second;
}

/// Moves over combining marks, which belong to the character before them.
std::size_t skip_combining(std::string_view text, std::size_t offset) {
  while (offset < text.size()) {
    auto [c, length] = decode_code_point(text, offset);
    // Dropped code points are passed over as well, so the cursor does not stop in front of one.
    if (!is_combining_code_point(c) && !is_dropped_code_point(c)) break;
    offset += length;
  }
  return offset;
}

}  // namespace

TextInputState::TextInputState(std::string text) { set_text(std::move(text)); }

void TextInputState::set_text(std::string text) {
  text_.clear();
  cursor_ = 0;
  scroll_ = 0;
  // `insert` writes at the cursor, so the text and cursor are reset first; going through it gives
  // replaced text the same cleaning as typed text.
  insert(text);
}

void TextInputState::insert(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    auto [c, length] = decode_code_point(text, index);
    // The pair is taken before the single characters are tested, otherwise "a\r\nb" would get two
    // blanks instead of one.
    if (c == '\r' && index + 1 < text.size() && text[index + 1] == '\n') {
      index += 2;
      clean += ' ';
      continue;
    }
    index += length;
    if (c == '\n' || c == '\r' || c == '\t') {
      clean += ' ';
    } else if (!is_control_code_point(c)) {
      append_utf8(clean, c);
    }
  }
  text_.insert(cursor_, clean);
  // Advances by the cleaned length, which can differ from that of `text`: "\r\n" is two bytes in
  // and one byte stored.
  cursor_ += clean.size();
}

bool TextInputState::backspace() {
  if (cursor_ == 0) return false;
  std::size_t start = previous_boundary(text_, cursor_);
  // A combining mark goes with its base.
  while (start > 0 && is_combining_code_point(decode_code_point(text_, start).first)) {
    // For "e" followed by the two-byte U+0301 and the cursor at 3, `start` goes from 1 to 0 and
    // both are erased together.
    start = previous_boundary(text_, start);
  }
  text_.erase(start, cursor_ - start);
  cursor_ = start;
  return true;
}

bool TextInputState::delete_forward() {
  if (cursor_ >= text_.size()) return false;
  const std::size_t end = skip_combining(text_, next_boundary(text_, cursor_));
  text_.erase(cursor_, end - cursor_);
  return true;
}

void TextInputState::move_left() {
  while (cursor_ > 0) {
    cursor_ = previous_boundary(text_, cursor_);
    if (!is_combining_code_point(decode_code_point(text_, cursor_).first)) break;
  }
}

void TextInputState::move_right() { cursor_ = skip_combining(text_, next_boundary(text_, cursor_)); }

void TextInputState::move_home() { cursor_ = 0; }

void TextInputState::move_end() { cursor_ = text_.size(); }

bool TextInputState::delete_to_start() {
  if (cursor_ == 0) return false;
  text_.erase(0, cursor_);
  cursor_ = 0;
  return true;
}

bool TextInputState::delete_word_before() {
  if (cursor_ == 0) return false;
  // Tells whether the character ending at `offset` is blank; the loops below call it only with
  // offsets above 0.
  auto blank_before = [&](std::size_t offset) {
    const std::size_t start = previous_boundary(text_, offset);
    return is_blank(std::string_view(text_).substr(start, offset - start));
  };
  // First the blanks are passed, then the word: in "ab  cd  " with the cursor at 8, `start` goes
  // to 6 and then to 4, leaving "ab  ".
  std::size_t start = cursor_;
  while (start > 0 && blank_before(start)) start = previous_boundary(text_, start);
  while (start > 0 && !blank_before(start)) start = previous_boundary(text_, start);
  text_.erase(start, cursor_ - start);
  cursor_ = start;
  return true;
}

bool TextInputState::handle_key(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Char:
      // Ctrl together with Alt is not a line-editing key; it falls through to the check below,
      // which refuses it.
      if (has_key_modifier(key.modifiers, KeyModifier::Control) && !has_key_modifier(key.modifiers, KeyModifier::Alt)) {
        return handle_control_key(key.character);
      }
      // A character typed with Ctrl or Alt is a command, never text: inserting its letter
      // would store a value the user never typed.
      if (has_key_modifier(key.modifiers, KeyModifier::Control) || has_key_modifier(key.modifiers, KeyModifier::Alt)) {
        return false;
      }
      {
        std::string typed;
        append_utf8(typed, key.character);
        insert(typed);
      }
      return true;
    // The result says that the key belongs to the input, not that the text changed: Backspace at
    // the start still returns true.
    case KeyCode::Backspace: backspace(); return true;
    case KeyCode::Delete: delete_forward(); return true;
    case KeyCode::Left: move_left(); return true;
    case KeyCode::Right: move_right(); return true;
    case KeyCode::Home: move_home(); return true;
    case KeyCode::End: move_end(); return true;
    default: return false;
  }
}

bool TextInputState::handle_control_key(char32_t letter) {
  switch (letter) {
    case U'u': delete_to_start(); return true;
    case U'w': delete_word_before(); return true;
    case U'a': move_home(); return true;
    case U'e': move_end(); return true;
    default: return false;
  }
}

int TextInputState::cursor_column() const { return text_width(std::string_view(text_).substr(0, cursor_)); }

void TextInputState::scroll_to_cursor(int visible_width) {
  const int column = cursor_column();
  if (visible_width <= 0) {
    scroll_ = column;
    return;
  }
  // Scrolls back when the cursor lies left of the view, as after Home or a deletion.
  scroll_ = std::clamp(scroll_, 0, column);
  // With width 10, scroll 0 and the cursor at column 12, the scroll becomes 3, which puts the
  // cursor in the last visible column, 9.
  if (column >= scroll_ + visible_width) scroll_ = column - visible_width + 1;
}

Position render_text_input(const TextInputState& state, Rect area, Buffer& buffer, Style style) {
  const Position cursor{area.x + state.cursor_column() - state.scroll(), area.y};
  if (area.empty()) return cursor;
  const Rect row = area.row(0);
  // Whatever the row showed before (the value a row held, a placeholder) goes first: the
  // input shows its own text and nothing else.
  buffer.clear(row);
  buffer.set_style(row, style);
  int column = 0;
  for_each_grapheme(state.text(), [&](const Grapheme& grapheme) {
    const int start = column;
    column += grapheme.width;
    // The grapheme ends at or before the left edge, so none of it is visible.
    if (column <= state.scroll()) return;
    const int x = row.x + start - state.scroll();
    // With scroll 3, a grapheme two columns wide starting at column 2 is cut in half; a blank
    // fills column 3 so that the text after it keeps its place.
    if (start < state.scroll()) {
      buffer.set_string(row.x, row.y, " ", style, row.width);
      return;
    }
    if (x < row.right()) buffer.set_string(x, row.y, grapheme.symbol, style, row.right() - x);
  });
  return cursor;
}

}  // namespace kiv::terminal
