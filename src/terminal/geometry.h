#pragma once

// Positions and rectangles in cells, counted from the top-left corner of the screen.

#include <algorithm>

namespace kiv::terminal {

/// A cell's column and row.
struct Position {
  int x = 0;
  int y = 0;
  friend constexpr bool operator==(const Position&, const Position&) = default;
};

/// A terminal's or an area's columns and rows.
struct Size {
  int width = 0;
  int height = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

/// A rectangle of cells; width and height are never negative.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  /// The first column.
  constexpr int left() const { return x; }
  /// The first row.
  constexpr int top() const { return y; }
  /// One past the last column.
  constexpr int right() const { return x + width; }
  /// One past the last row.
  constexpr int bottom() const { return y + height; }
  /// Whether no cell is covered.
  constexpr bool empty() const { return width <= 0 || height <= 0; }
  /// The number of cells covered.
  constexpr int area() const { return width * height; }
  /// Whether the cell at `p` is covered.
  constexpr bool contains(Position p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }

  /// The rectangle shrunk by `margin` cells on every side (never below zero size).
  constexpr Rect inner(int margin) const { return inner(margin, margin); }
  /// The rectangle shrunk by `horizontal` cells left and right and `vertical` cells top and bottom.
  constexpr Rect inner(int horizontal, int vertical) const {
    const int w = std::max(0, width - 2 * horizontal);
    const int h = std::max(0, height - 2 * vertical);
    return Rect{x + std::min(horizontal, width / 2 + width % 2), y + std::min(vertical, height / 2 + height % 2), w,
                h};
  }
  /// The cells both rectangles cover; an empty rectangle when they do not meet.
  constexpr Rect intersection(const Rect& other) const {
    const int left_edge = std::max(x, other.x);
    const int top_edge = std::max(y, other.y);
    const int right_edge = std::min(right(), other.right());
    const int bottom_edge = std::min(bottom(), other.bottom());
    if (right_edge <= left_edge || bottom_edge <= top_edge) return Rect{left_edge, top_edge, 0, 0};
    return Rect{left_edge, top_edge, right_edge - left_edge, bottom_edge - top_edge};
  }
  /// The row `row` (relative to the top) as a one-row rectangle.
  constexpr Rect row(int offset) const { return Rect{x, y + offset, width, offset < height ? 1 : 0}; }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

/// The rectangle of `width` × `height` cells centred in `area` (clipped to it).
constexpr Rect centered(const Rect& area, int width, int height) {
  const int w = std::clamp(width, 0, area.width);
  const int h = std::clamp(height, 0, area.height);
  return Rect{area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

}  // namespace kiv::terminal
