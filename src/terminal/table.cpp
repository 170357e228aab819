/*
 * Draws a table from the top down: the frame first, then the header and the rows in view, which
 * share one set of column rectangles computed from the inner width. Those rectangles are relative
 * to a row's left edge, and `draw_row` shifts them onto the screen. Between frames only the
 * caller's `TableState` carries anything over.
 */
#include "terminal/table.h"

#include <algorithm>

#include "terminal/list.h"

namespace kiv::terminal {

namespace {

void draw_row(const Row& row, Rect area, const std::vector<Rect>& columns, Buffer& buffer) {
  buffer.set_style(area, row.style);
  for (std::size_t column = 0; column < columns.size() && column < row.cells.size(); ++column) {
    const Rect cell{area.x + columns[column].x, area.y, columns[column].width, 1};
    draw_aligned_line(buffer, row.cells[column], cell.intersection(area));
  }
}

}  // namespace

std::vector<Rect> Table::column_areas(int width) const {
  // The empty check keeps the unsigned `size() - 1` from wrapping around. Three columns with
  // spacing 1 in width 20 leave 18 to split.
  const int gaps = widths.empty() ? 0 : static_cast<int>(widths.size() - 1) * std::max(0, column_spacing);
  const std::vector<int> sizes = split_sizes(std::max(0, width - gaps), widths);
  std::vector<Rect> columns;
  int x = 0;
  for (int size : sizes) {
    columns.push_back(Rect{x, 0, size, 1});
    x += size + std::max(0, column_spacing);
  }
  return columns;
}

void Table::render(Rect area, Buffer& buffer) const {
  TableState state;
  render(area, buffer, state);
}

void Table::render(Rect area, Buffer& buffer, TableState& state) const {
  const Rect inside = render_widget_frame(area, buffer, style, block);
  if (inside.empty()) return;
  const std::vector<Rect> columns = column_areas(inside.width);
  int y = inside.y;
  if (header) {
    draw_row(*header, inside.row(0), columns, buffer);
    ++y;
  }
  const auto visible = static_cast<std::size_t>(std::max(0, inside.bottom() - y));
  // The new offset is stored in the caller's state, so the next frame scrolls on from it.
  state.offset = scroll_offset_for(state.selected, state.offset, visible, rows.size());
  for (std::size_t index = state.offset; index < rows.size() && index - state.offset < visible; ++index) {
    const Rect row{inside.x, y + static_cast<int>(index - state.offset), inside.width, 1};
    draw_row(rows[index], row, columns, buffer);
    // Comes after the cells are drawn, so the highlight patches over their own styles.
    if (state.selected == index) buffer.set_style(row, highlight_style);
  }
}

}  // namespace kiv::terminal
