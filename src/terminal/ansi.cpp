/*
 * Encodes changed cells as one string of terminal output. encode_updates walks the list in order,
 * tracking where the cursor stands and which look is active, and calls move_cursor and
 * select_style only when one of them must change. It counts on the terminal being in the default
 * look at the start and restores that look at the end, so consecutive calls can follow each other.
 */
#include "terminal/ansi.h"

#include <fmt/format.h>

#include "terminal/text_width.h"

namespace kiv::terminal::ansi {

namespace {

/// The SGR number of a foreground colour; add 10 for the background. 0 for the default.
int color_code(Color color) {
  switch (color) {
    case Color::Reset: return 0;
    case Color::Black: return 30;
    case Color::Red: return 31;
    case Color::Green: return 32;
    case Color::Yellow: return 33;
    case Color::Blue: return 34;
    case Color::Magenta: return 35;
    case Color::Cyan: return 36;
    case Color::Gray: return 37;
    case Color::DarkGray: return 90;
    case Color::LightRed: return 91;
    case Color::LightGreen: return 92;
    case Color::LightYellow: return 93;
    case Color::LightBlue: return 94;
    case Color::LightMagenta: return 95;
    case Color::LightCyan: return 96;
    case Color::White: return 97;
  }
  return 0;
}

}  // namespace

std::string move_cursor(Position position) { return fmt::format("\x1b[{};{}H", position.y + 1, position.x + 1); }

// The leading 0 resets every attribute, so the result does not depend on the look before it: bold
// red on the default background gives "\x1b[0;1;31m".
std::string select_style(const CellStyle& style) {
  std::string out = "\x1b[0";
  constexpr std::pair<Modifier, const char*> attributes[] = {
      {Modifier::Bold, ";1"},       {Modifier::Dim, ";2"},      {Modifier::Italic, ";3"},
      {Modifier::Underlined, ";4"}, {Modifier::Reversed, ";7"}, {Modifier::CrossedOut, ";9"},
  };
  for (const auto& [modifier, code] : attributes) {
    if (has_modifier(style.modifiers, modifier)) out += code;
  }
  if (int code = color_code(style.fg); code != 0) out += fmt::format(";{}", code);
  // A default background is left to the leading 0, since adding 10 to it would give an unrelated
  // code. LightRed becomes 91 + 10 = 101.
  if (int code = color_code(style.bg); code != 0) out += fmt::format(";{}", code + 10);
  out += 'm';
  return out;
}

std::string encode_updates(const std::vector<CellUpdate>& updates) {
  std::string out;
  if (updates.empty()) return out;
  out.reserve(updates.size() * 4);
  Position cursor{-1, -1};
  const CellStyle* current = nullptr;
  CellStyle initial;
  for (const CellUpdate& update : updates) {
    if (update.position != cursor) out += move_cursor(update.position);
    if (current == nullptr || *current != update.cell->style) {
      if (current != nullptr || update.cell->style != initial) out += select_style(update.cell->style);
      current = &update.cell->style;
    }
    out += update.cell->symbol;
    // A cell's symbol was sanitized when it was drawn, so its width is the table's.
    int width = 0;
    for_each_grapheme(update.cell->symbol, [&](const Grapheme& grapheme) { width += grapheme.width; });
    // A wide character at x = 4 leaves the cursor at 6, so an update there needs no move. Another
    // row differs in y and gets its own move, so line wrapping is not relied on.
    cursor = Position{update.position.x + std::max(width, 1), update.position.y};
  }
  out += RESET_STYLE;
  return out;
}

}  // namespace kiv::terminal::ansi
