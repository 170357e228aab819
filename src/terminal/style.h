#pragma once

// Colours and text attributes of cells. A `Style` is a patch: colours it leaves unset and
// attributes it neither adds nor removes keep what was already in the cell, so a highlight
// drawn over a styled row changes only what it names.

#include <cstdint>
#include <optional>

namespace kiv::terminal {

/// The terminal's 16 named colours, and `Reset` for the terminal's own default.
enum class Color : std::uint8_t {
  Reset,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,  ///< the normal-intensity white
  DarkGray,  ///< bright black
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,  ///< bright white
};

/// Text attributes, combinable with `|`.
enum class Modifier : std::uint8_t {
  None = 0,
  Bold = 1,
  Dim = 2,
  Italic = 4,
  Underlined = 8,
  Reversed = 16,
  CrossedOut = 32,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifier operator~(Modifier a) { return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 0x3F); }
/// Whether `set` holds every attribute of `wanted`.
constexpr bool has_modifier(Modifier set, Modifier wanted) { return (set & wanted) == wanted; }

/// A change of style: the colours to set (unset keeps the cell's) and the attributes to add
/// and to remove.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  Modifier add = Modifier::None;
  Modifier remove = Modifier::None;

  /// This style with the foreground `color`.
  constexpr Style with_fg(Color color) const {
    Style copy = *this;
    copy.fg = color;
    return copy;
  }
  /// This style with the background `color`.
  constexpr Style with_bg(Color color) const {
    Style copy = *this;
    copy.bg = color;
    return copy;
  }
  /// This style adding `modifier`.
  constexpr Style with(Modifier modifier) const {
    Style copy = *this;
    copy.add = copy.add | modifier;
    copy.remove = copy.remove & ~modifier;
    return copy;
  }
  /// This style removing `modifier`.
  constexpr Style without(Modifier modifier) const {
    Style copy = *this;
    copy.remove = copy.remove | modifier;
    copy.add = copy.add & ~modifier;
    return copy;
  }
  /// `other` applied on top of this style: its set colours and its attribute changes win.
  constexpr Style patched(const Style& other) const {
    Style copy = *this;
    if (other.fg) copy.fg = other.fg;
    if (other.bg) copy.bg = other.bg;
    copy.add = (copy.add & ~other.remove) | other.add;
    copy.remove = (copy.remove & ~other.add) | other.remove;
    return copy;
  }
  /// Whether applying this style changes nothing.
  constexpr bool empty() const { return !fg && !bg && add == Modifier::None && remove == Modifier::None; }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

/// A style that sets the foreground `color`.
constexpr Style fg(Color color) { return Style{}.with_fg(color); }
/// A style that sets the background `color`.
constexpr Style bg(Color color) { return Style{}.with_bg(color); }
/// A style that adds `modifier`.
constexpr Style modified(Modifier modifier) { return Style{}.with(modifier); }

/// The complete look of one cell.
struct CellStyle {
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  Modifier modifiers = Modifier::None;

  /// This look with `style` applied.
  constexpr CellStyle patched(const Style& style) const {
    CellStyle copy = *this;
    if (style.fg) copy.fg = *style.fg;
    if (style.bg) copy.bg = *style.bg;
    copy.modifiers = (copy.modifiers & ~style.remove) | style.add;
    return copy;
  }
  friend constexpr bool operator==(const CellStyle&, const CellStyle&) = default;
};

}  // namespace kiv::terminal
