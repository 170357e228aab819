/*
 * Plays a terminal in memory: reads are answered from a script, and written bytes are interpreted
 * into a grid of cells, a cursor and mode flags. MemoryTerminal::write keeps the raw bytes and
 * hands them to ScreenModel::apply, which splits them into escape sequences for apply_sequence and
 * text for put_text. Both work on the same cursor, style and cells, so the order of the bytes
 * matters. What cannot be interpreted is counted, not reported as an error. A read takes one step
 * off the front of the script, and a scripted resize reaches the screen model only at that moment.
 */
#include "terminal/memory_terminal.h"

#include <charconv>

#include "terminal/ansi.h"
#include "terminal/text_width.h"

namespace kiv::terminal {

namespace {

// Splits at semicolons and gives one number per field, an empty field counting as 0: "1;;3" gives
// 1, 0, 3. The loop also runs when `start` equals the size, so empty parameters give a single 0,
// which apply_style takes as a reset.
std::vector<int> numbers(std::string_view parameters) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= parameters.size()) {
    std::size_t end = parameters.find(';', start);
    if (end == std::string_view::npos) end = parameters.size();
    int value = 0;
    // Without leading digits, or when the number overflows, from_chars leaves `value` alone, so
    // the field stays 0.
    std::from_chars(parameters.data() + start, parameters.data() + end, value);
    out.push_back(value);
    start = end + 1;
  }
  return out;
}

// Takes foreground codes: 31 gives Red and 94 gives LightBlue. Background codes must be lowered by
// 10 first.
Color color_of_code(int code) {
  static constexpr Color normal[] = {Color::Black, Color::Red,     Color::Green, Color::Yellow,
                                     Color::Blue,  Color::Magenta, Color::Cyan,  Color::Gray};
  static constexpr Color bright[] = {Color::DarkGray,  Color::LightRed,     Color::LightGreen, Color::LightYellow,
                                     Color::LightBlue, Color::LightMagenta, Color::LightCyan,  Color::White};
  if (code >= 30 && code <= 37) return normal[code - 30];
  if (code >= 90 && code <= 97) return bright[code - 90];
  return Color::Reset;
}

/// How many bytes at the end of `text` start a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(std::string_view text) {
  // A UTF-8 character has at most four bytes, so an incomplete one has at most three here. For a
  // text ending in E2 82, the second step back finds E2, which needs three bytes, and the result
  // is 2; with AC added the character is complete and the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0u) == 0x80u) continue;
    std::size_t length = 1;
    if (byte >= 0xC2 && byte <= 0xDF) length = 2;
    if (byte >= 0xE0 && byte <= 0xEF) length = 3;
    if (byte >= 0xF0 && byte <= 0xF4) length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

ScreenModel::ScreenModel(Size size) : cells_(Rect{0, 0, size.width, size.height}) {}

// The cursor returns to its starting position, but the style, the modes and any held partial bytes
// survive.
void ScreenModel::resize(Size size) {
  cells_.resize(Rect{0, 0, size.width, size.height});
  cursor_ = Position{};
}

void ScreenModel::apply(std::string_view bytes) {
  // New bytes join what the last call held back, and parsing works on a view of `partial_`, which
  // must not change until the loop is done.
  partial_.append(bytes);
  std::string_view text = partial_;
  std::size_t index = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte == 0x1B) {
      // A lone escape at the end may be the start of a sequence, so it waits for the next call.
      if (index + 1 >= text.size()) break;
      if (text[index + 1] != '[') {
        ++unexpected_bytes_;
        // Only the escape byte is skipped; the byte after it is then looked at on its own.
        ++index;
        continue;
      }
      std::size_t end = index + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      // The final byte has not come yet. The sequence stays in `partial_` from its escape on and
      // is scanned again when more arrives.
      if (end >= text.size()) break;
      apply_sequence(text.substr(index + 2, end - index - 2), text[end]);
      index = end + 1;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      ++unexpected_bytes_;
      ++index;
      continue;
    }
    std::size_t end = index;
    while (end < text.size()) {
      const auto next = static_cast<unsigned char>(text[end]);
      if (next < 0x20 || next == 0x7F) break;
      ++end;
    }
    std::string_view run = text.substr(index, end - index);
    // Only a run that reaches the end of the bytes can be continued by a later call; one stopped
    // by a control byte is passed on whole.
    const std::size_t tail = end == text.size() ? incomplete_tail(run) : 0;
    put_text(run.substr(0, run.size() - tail));
    index = end - tail;
    // Without this break the loop would meet the same held bytes again and never advance.
    if (tail > 0) break;
  }
  partial_.erase(0, index);
}

void ScreenModel::put_text(std::string_view text) {
  const Rect area = cells_.area();
  for_each_grapheme(text, [&](const Grapheme& grapheme) {
    // A character that does not fit is dropped and the cursor stays, so a narrower one after it
    // may still land in the last column.
    if (cursor_.y >= area.height || cursor_.x + grapheme.width > area.width) {
      // A real terminal would wrap or overwrite the last column: the writer overflowed its row.
      unexpected_bytes_ += grapheme.symbol.size();
      return;
    }
    Cell* target = cells_.cell(cursor_);
    // Writing over the right half of a wide character blanks its left half, and the next check
    // blanks the right half when the left is overwritten. Otherwise half a character would remain.
    if (target->is_continuation() && cursor_.x > 0) cells_.cell({cursor_.x - 1, cursor_.y})->symbol = " ";
    if (Cell* next = cells_.cell({cursor_.x + 1, cursor_.y}); next != nullptr && next->is_continuation()) {
      next->symbol = " ";
    }
    target->symbol = grapheme.symbol;
    target->style = style_;
    if (grapheme.width == 2) {
      // Needs no null check: the width test above has shown that the second column lies inside the
      // area.
      Cell* covered = cells_.cell({cursor_.x + 1, cursor_.y});
      // The second column may cover the left half of another wide character. With one at columns 4
      // and 5, a wide character written at 3 takes 3 and 4, so 5 becomes a space.
      if (Cell* after = cells_.cell({cursor_.x + 2, cursor_.y}); after != nullptr && after->is_continuation()) {
        after->symbol = " ";
      }
      covered->symbol.clear();
      covered->style = style_;
    }
    cursor_.x += grapheme.width;
  });
}

void ScreenModel::apply_style(std::string_view parameters) {
  // Codes apply from left to right on top of the current style: "0;1;31" clears it, then adds
  // bold, then red. Modifiers only accumulate until a 0 clears them.
  for (int code : numbers(parameters)) {
    switch (code) {
      case 0: style_ = CellStyle{}; break;
      case 1: style_.modifiers = style_.modifiers | Modifier::Bold; break;
      case 2: style_.modifiers = style_.modifiers | Modifier::Dim; break;
      case 3: style_.modifiers = style_.modifiers | Modifier::Italic; break;
      case 4: style_.modifiers = style_.modifiers | Modifier::Underlined; break;
      case 7: style_.modifiers = style_.modifiers | Modifier::Reversed; break;
      case 9: style_.modifiers = style_.modifiers | Modifier::CrossedOut; break;
      case 39: style_.fg = Color::Reset; break;
      case 49: style_.bg = Color::Reset; break;
      default:
        if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
          style_.fg = color_of_code(code);
        } else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107)) {
          // 44 becomes 34 and gives Blue; 103 becomes 93 and gives LightYellow.
          style_.bg = color_of_code(code - 10);
        } else {
          ++unexpected_bytes_;
        }
    }
  }
}

void ScreenModel::apply_sequence(std::string_view parameters, char final_byte) {
  if (final_byte == 'm') return apply_style(parameters);
  if (final_byte == 'H') {
    const std::vector<int> values = numbers(parameters);
    // The sequence gives row before column, counted from 1, with a missing or zero value meaning
    // 1. "3;5" becomes x 4, y 2.
    const int row = values.empty() || values[0] == 0 ? 1 : values[0];
    const int column = values.size() < 2 || values[1] == 0 ? 1 : values[1];
    cursor_ = Position{column - 1, row - 1};
    return;
  }
  if (final_byte == 'J' && parameters == "2") {
    cells_.reset();
    return;
  }
  if ((final_byte == 'h' || final_byte == 'l') && !parameters.empty() && parameters[0] == '?') {
    const bool on = final_byte == 'h';
    const std::string_view mode = parameters.substr(1);
    if (mode == "25") {
      cursor_visible_ = on;
    } else if (mode == "1049") {
      alternate_screen_ = on;
      // Entering and leaving both clear the cells; no separate main screen is kept to return to.
      cells_.reset();
    } else if (mode == "2004") {
      bracketed_paste_ = on;
    } else {
      // The 3 stands for the escape, the bracket and the final byte: parameters "?7" count as 5
      // bytes.
      unexpected_bytes_ += parameters.size() + 3;
    }
    return;
  }
  unexpected_bytes_ += parameters.size() + 3;
}

MemoryTerminal::MemoryTerminal(Size size) : size_(size), screen_(size) {}

void MemoryTerminal::push_input(std::string bytes) { script_.emplace_back(std::move(bytes)); }

void MemoryTerminal::push_timeout() { script_.emplace_back(Timeout{}); }

void MemoryTerminal::push_resize(Size size) { script_.emplace_back(size); }

Result<TerminalInput> MemoryTerminal::read(std::optional<std::chrono::milliseconds> timeout) {
  // Recorded before the script is checked, so a read that fails is listed too.
  timeouts_.push_back(timeout);
  if (script_.empty()) return fail("no more scripted input");
  Step step = std::move(script_.front());
  script_.pop_front();
  if (auto* bytes = std::get_if<std::string>(&step)) return TerminalInput{std::move(*bytes), false};
  if (auto* size = std::get_if<Size>(&step)) {
    size_ = *size;
    screen_.resize(*size);
    return TerminalInput{{}, true};
  }
  // A read without a time-out can never time out, so such a step means the script and the reader
  // disagree. The step is already used up by then.
  if (!timeout) return fail("a scripted time-out came while the reader waits without one");
  return TerminalInput{};
}

Result<void> MemoryTerminal::write(std::string_view bytes) {
  output_.append(bytes);
  screen_.apply(bytes);
  return {};
}

Result<void> MemoryTerminal::enter_raw_mode() {
  raw_ = true;
  return write(ansi::ENTER_FULL_SCREEN);
}

Result<void> MemoryTerminal::leave_raw_mode() {
  // Nothing is written unless raw mode is on, so a repeated call adds no bytes to the output.
  if (!raw_) return {};
  raw_ = false;
  return write(ansi::LEAVE_FULL_SCREEN);
}

Result<void> MemoryTerminal::restore_raw_mode() {
  if (!raw_) return {};
  ++raw_mode_restores_;
  return write(ansi::ENTER_FULL_SCREEN);
}

}  // namespace kiv::terminal
