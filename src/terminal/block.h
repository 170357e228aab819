#pragma once

// A block: a frame of borders with an optional title in its top border, around an inner area
// that other widgets draw into.

#include <cstdint>
#include <optional>
#include <string>

#include "terminal/buffer.h"

namespace kiv::terminal {

/// Which sides have a border, combinable with `|`.
enum class Borders : std::uint8_t { None = 0, Top = 1, Right = 2, Bottom = 4, Left = 8, All = 15 };
/// Both sets of sides.
constexpr Borders operator|(Borders a, Borders b) {
  return static_cast<Borders>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
/// Whether `set` includes `side`.
constexpr bool has_border(Borders set, Borders side) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(side)) != 0;
}

/// The corner characters: "╭╮╰╯" or "┌┐└┘"; the sides are "│" and "─" either way.
enum class BorderType { Rounded, Plain };

/// A bordered frame with a title. A plain value: build it, then `render` it.
struct Block {
  Borders borders = Borders::All;
  BorderType border_type = BorderType::Rounded;
  /// The look of the border characters; the title is drawn over it.
  Style border_style;
  /// The look of the whole area, borders and inside, applied first.
  Style style;
  /// Drawn in the top border, one cell in from each corner, at the line's alignment, cut to fit.
  std::optional<Line> title;

  /// A rounded block with borders on every side and no title.
  static Block bordered() { return Block{}; }
  /// This block with `line` as its title.
  Block titled(Line line) const;
  /// This block with `line` as its title, centred.
  Block titled_centered(Line line) const;
  /// This block with its borders in `look`.
  Block with_border_style(Style look) const;

  /// The area left inside the borders.
  Rect inner(Rect area) const;
  /// Draws the block over `area` (clipped to the buffer).
  void render(Rect area, Buffer& buffer) const;
};

/// The framed panel of the UIs: a rounded block with borders on every side in `border` and
/// `title` in its top border at `alignment`.
Block framed_block(std::string title, Style border, Alignment alignment = Alignment::Left);

/// The frame every widget draws first: `area` clipped to the buffer and filled with `style`,
/// then `block` drawn over it when there is one. Returns the area left for the widget's
/// content (inside the block's borders), empty when nothing is left to draw in.
Rect render_widget_frame(Rect area, Buffer& buffer, Style style, const std::optional<Block>& block);

}  // namespace kiv::terminal
