/*
 * Builds framed blocks and draws them into a cell buffer. The builder methods each return a
 * changed copy, so calls chain and the original stays as it was. render paints in layers, each
 * over the last: the area's style, the sides, the corners, then the title. render_widget_frame
 * puts this together for widgets by clipping, filling, drawing the block and returning the room
 * left for content.
 */
#include "terminal/block.h"

namespace kiv::terminal {

Block Block::titled(Line line) const {
  Block copy = *this;
  copy.title = std::move(line);
  return copy;
}

Block Block::titled_centered(Line line) const { return titled(line.aligned(Alignment::Center)); }

Block Block::with_border_style(Style look) const {
  Block copy = *this;
  copy.border_style = look;
  return copy;
}

Block framed_block(std::string title, Style border, Alignment alignment) {
  return Block::bordered().with_border_style(border).titled(Line(std::move(title)).aligned(alignment));
}

// Each side takes a cell only while one is left, so sizes never drop below zero: a width of 1 with
// both side borders goes to the left one and leaves 0. The area is not clipped here, unlike in
// render.
Rect Block::inner(Rect area) const {
  Rect inside = area;
  if (has_border(borders, Borders::Left) && inside.width > 0) inside.x += 1, inside.width -= 1;
  if (has_border(borders, Borders::Right) && inside.width > 0) inside.width -= 1;
  if (has_border(borders, Borders::Top) && inside.height > 0) inside.y += 1, inside.height -= 1;
  if (has_border(borders, Borders::Bottom) && inside.height > 0) inside.height -= 1;
  return inside;
}

void Block::render(Rect area, Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.empty()) return;
  buffer.set_style(area, style);
  const bool top = has_border(borders, Borders::Top);
  // In an area one row high the top border wins, because the bottom one would overwrite it in the
  // same row. The left border wins over the right in the same way.
  const bool bottom = has_border(borders, Borders::Bottom) && area.height > (top ? 1 : 0);
  const bool left = has_border(borders, Borders::Left);
  const bool right = has_border(borders, Borders::Right) && area.width > (left ? 1 : 0);
  const bool rounded = border_type == BorderType::Rounded;
  const int last_x = area.right() - 1;
  const int last_y = area.bottom() - 1;
  if (top || bottom) {
    for (int x = area.x; x <= last_x; ++x) {
      if (top) buffer.set_string(x, area.y, "─", border_style);
      if (bottom) buffer.set_string(x, last_y, "─", border_style);
    }
  }
  if (left || right) {
    for (int y = area.y; y <= last_y; ++y) {
      if (left) buffer.set_string(area.x, y, "│", border_style);
      if (right) buffer.set_string(last_x, y, "│", border_style);
    }
  }
  // A corner replaces the line ends already drawn there, and only where both of its sides exist;
  // otherwise the straight line runs to the edge.
  if (top && left) buffer.set_string(area.x, area.y, rounded ? "╭" : "┌", border_style);
  if (top && right) buffer.set_string(last_x, area.y, rounded ? "╮" : "┐", border_style);
  if (bottom && left) buffer.set_string(area.x, last_y, rounded ? "╰" : "└", border_style);
  if (bottom && right) buffer.set_string(last_x, last_y, rounded ? "╯" : "┘", border_style);
  if (title && top) {
    const int start = area.x + (left ? 1 : 0);
    const int end = area.right() - (right ? 1 : 0);
    // With side borders and a width of 10 the title gets the 8 columns between the corners.
    if (end > start) draw_aligned_line(buffer, *title, Rect{start, area.y, end - start, 1});
  }
}

Rect render_widget_frame(Rect area, Buffer& buffer, Style style, const std::optional<Block>& block) {
  area = area.intersection(buffer.area());
  if (area.empty()) return area;
  buffer.set_style(area, style);
  if (!block) return area;
  block->render(area, buffer);
  // The clipped area is passed to both calls, so the inner area matches the border actually drawn.
  return block->inner(area);
}

}  // namespace kiv::terminal
