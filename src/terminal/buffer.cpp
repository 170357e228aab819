/*
 * Keeps a grid of styled cells in one row-by-row vector and lists what changed between two such
 * grids. Text goes from set_line or set_span through set_string to put, which stores one displayed
 * character at a time. A wide character occupies its own cell plus an empty-symbol cell to its
 * right; put and clear repair that pairing whenever they cut through it, and diff and row_text
 * depend on it.
 */
#include "terminal/buffer.h"

#include <algorithm>

#include "terminal/text_width.h"

namespace kiv::terminal {

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  // Negative sizes become 0 before the cell count is computed, as a negative count would turn into
  // a huge size_t.
  area_.width = std::max(0, area_.width);
  area_.height = std::max(0, area_.height);
  cells_.assign(static_cast<std::size_t>(area_.area()), Cell{});
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

// The pointer leads into the grid itself, so a resize can invalidate it, and a symbol written
// through it bypasses the wide-character repairs in put.
Cell* Buffer::cell(Position position) {
  if (!area_.contains(position)) return nullptr;
  return &cells_[index_of(position.x, position.y)];
}

const Cell* Buffer::cell(Position position) const {
  if (!area_.contains(position)) return nullptr;
  return &cells_[index_of(position.x, position.y)];
}

// Checks no bounds for (x, y), so the caller must pass a position inside the area. Example: with
// wide characters at columns 3-4 and 5-6, putting a wide one at 4 blanks 3, empties 5 and blanks
// 6.
void Buffer::put(int x, int y, std::string symbol, int width, Style style) {
  Cell& target = cells_[index_of(x, y)];
  // The target is the right half of a wide character, so its left half must go too.
  if (target.is_continuation() && x > area_.x) cells_[index_of(x - 1, y)].symbol = " ";
  if (x + 1 < area_.right()) {
    Cell& next = cells_[index_of(x + 1, y)];
    if (next.is_continuation()) next.symbol = " ";
  }
  target.symbol = std::move(symbol);
  target.style = target.style.patched(style);
  if (width == 2 && x + 1 < area_.right()) {
    Cell& covered = cells_[index_of(x + 1, y)];
    if (x + 2 < area_.right()) {
      Cell& after = cells_[index_of(x + 2, y)];
      if (after.is_continuation()) after.symbol = " ";
    }
    covered.symbol.clear();
    covered.style = target.style;
  }
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < area_.y || y >= area_.bottom() || max_width <= 0) return x;
  // Computed in long long because x plus the default INT_MAX would overflow an int.
  const long long wanted_end = static_cast<long long>(x) + max_width;
  const int end = static_cast<int>(std::min<long long>(wanted_end, area_.right()));
  int column = x;
  for_each_grapheme(text, [&](const Grapheme& grapheme) {
    if (column + grapheme.width > end) return false;
    // Characters left of the area still advance the column: "abcd" from x = -2 in an area starting
    // at 0 shows "c" at 0 and "d" at 1, and returns 2.
    if (column >= area_.x) put(column, y, grapheme.symbol, grapheme.width, style);
    column += grapheme.width;
    return true;
  });
  return column;
}

int Buffer::set_span(int x, int y, const Span& span, int max_width) {
  return set_string(x, y, span.content, span.style, max_width);
}

int Buffer::set_line(int x, int y, const Line& line, int max_width) {
  int column = x;
  for (const Span& span : line.spans) {
    // The limit covers the whole line, not each span: from x = 2 with 10 columns, a first span
    // ending at 7 leaves 5 for the rest.
    const long long left = static_cast<long long>(x) + max_width - column;
    if (left <= 0) break;
    column = set_string(column, y, span.content, line.style.patched(span.style),
                        static_cast<int>(std::min<long long>(left, INT_MAX)));
  }
  return column;
}

void Buffer::set_style(Rect area, Style style) {
  if (style.empty()) return;
  const Rect clipped = area.intersection(area_);
  for (int y = clipped.y; y < clipped.bottom(); ++y) {
    for (int x = clipped.x; x < clipped.right(); ++x) {
      Cell& target = cells_[index_of(x, y)];
      target.style = target.style.patched(style);
    }
  }
}

void Buffer::clear(Rect area) {
  const Rect clipped = area.intersection(area_);
  for (int y = clipped.y; y < clipped.bottom(); ++y) {
    for (int x = clipped.x; x < clipped.right(); ++x) {
      // A wide character cut by the cleared area's edges would leave half a glyph.
      if (x == clipped.x && x > area_.x && cells_[index_of(x, y)].is_continuation()) {
        // Must happen before the cell itself is reset, since afterwards it no longer shows that it
        // was a covered half.
        cells_[index_of(x - 1, y)].symbol = " ";
      }
      cells_[index_of(x, y)] = Cell{};
    }
    // The wide character in the last cleared column is gone, so its right half just outside
    // becomes a blank.
    if (clipped.right() < area_.right() && cells_[index_of(clipped.right(), y)].is_continuation()) {
      cells_[index_of(clipped.right(), y)].symbol = " ";
    }
  }
}

std::string Buffer::row_text(int y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (int x = area_.x; x < area_.right(); ++x) out += cells_[index_of(x, y)].symbol;
  return out;
}

std::vector<std::string> Buffer::row_texts() const {
  std::vector<std::string> rows;
  for (int y = area_.y; y < area_.bottom(); ++y) rows.push_back(row_text(y));
  return rows;
}

// The updates point into the cells of next, which must not be resized or destroyed while the list
// is in use. If a wide character at 3-4 gives way to a narrow one at 3, cell 4 changes from empty
// to blank and is listed too.
std::vector<CellUpdate> Buffer::diff(const Buffer& previous, const Buffer& next) {
  std::vector<CellUpdate> updates;
  const bool comparable = previous.area_ == next.area_;
  for (int y = next.area_.y; y < next.area_.bottom(); ++y) {
    for (int x = next.area_.x; x < next.area_.right(); ++x) {
      const std::size_t index = next.index_of(x, y);
      const Cell& now = next.cells_[index];
      if (now.is_continuation()) continue;
      if (comparable) {
        const Cell& before = previous.cells_[index];
        if (before == now) continue;
      }
      updates.push_back(CellUpdate{Position{x, y}, &now});
    }
  }
  return updates;
}

void draw_aligned_line(Buffer& buffer, const Line& line, Rect area) {
  if (area.empty()) return;
  int offset = 0;
  if (line.alignment != Alignment::Left) {
    const int width = line.width();
    if (line.alignment == Alignment::Center) offset = (area.width - width) / 2;
    if (line.alignment == Alignment::Right) offset = area.width - width;
    // A line wider than the area starts at its left edge and loses its end. In 10 columns, a line
    // of 4 gets offset 3 when centred and 6 when right-aligned.
    offset = std::max(0, offset);
  }
  buffer.set_line(area.x + offset, area.y, line, area.width - offset);
}

}  // namespace kiv::terminal
