#pragma once

// The escape sequences the layer writes, and the encoding of changed cells into one write.

#include <string>
#include <string_view>
#include <vector>

#include "terminal/buffer.h"

namespace kiv::terminal::ansi {

/// Single mode switches, as their names say.
inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
inline constexpr std::string_view ENABLE_BRACKETED_PASTE = "\x1b[?2004h";
inline constexpr std::string_view DISABLE_BRACKETED_PASTE = "\x1b[?2004l";
inline constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
inline constexpr std::string_view RESET_STYLE = "\x1b[0m";

/// What entering the full-screen mode writes: the alternate screen, cleared, with the
/// cursor hidden and bracketed paste on. Nothing else (no mouse, no key-release reporting).
inline constexpr std::string_view ENTER_FULL_SCREEN = "\x1b[?1049h\x1b[2J\x1b[?25l\x1b[?2004h";
/// What leaving it writes: bracketed paste off, default style, cursor shown, main screen back.
inline constexpr std::string_view LEAVE_FULL_SCREEN = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";

/// The sequence that puts the cursor on `position` (zero-based).
std::string move_cursor(Position position);

/// The sequence that selects `style` from a reset state.
std::string select_style(const CellStyle& style);

/// The bytes that draw `updates` in order: a cursor move only where a cell does not follow
/// the previous one, a style change only where the look changes, and the style reset at the
/// end. Empty when there is nothing to draw.
std::string encode_updates(const std::vector<CellUpdate>& updates);

}  // namespace kiv::terminal::ansi
