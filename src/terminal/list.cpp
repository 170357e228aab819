/*
 * Draws the visible slice of a list, after `scroll_offset_for` has moved the window just far
 * enough to include the selection.
 */
#include "terminal/list.h"

#include <algorithm>

namespace kiv::terminal {

std::size_t scroll_offset_for(std::optional<std::size_t> selected, std::size_t offset, std::size_t visible,
                              std::size_t count) {
  if (count == 0 || visible == 0) return 0;
  // The list may have become shorter since the offset was stored.
  offset = std::min(offset, count - 1);
  if (selected) {
    const std::size_t target = std::min(*selected, count - 1);
    if (target < offset) offset = target;
    // Puts the selection on the last visible row: item 12 with 5 rows from offset 5 gives offset
    // 8, showing 8 to 12.
    if (target >= offset + visible) offset = target + 1 - visible;
  }
  return offset;
}

void List::render(Rect area, Buffer& buffer) const {
  ListState state;
  render(area, buffer, state);
}

void List::render(Rect area, Buffer& buffer, ListState& state) const {
  const Rect inside = render_widget_frame(area, buffer, style, block);
  if (inside.empty()) return;
  const auto visible = static_cast<std::size_t>(inside.height);
  state.offset = scroll_offset_for(state.selected, state.offset, visible, items.size());
  for (std::size_t index = state.offset; index < items.size() && index - state.offset < visible; ++index) {
    const Rect row = inside.row(static_cast<int>(index - state.offset));
    buffer.set_style(row, items[index].style);
    draw_aligned_line(buffer, items[index].line, row);
    // Applied last so that it lies over both the item's style and its text.
    if (state.selected == index) buffer.set_style(row, highlight_style);
  }
}

}  // namespace kiv::terminal
