/*
 * Places dialog rectangles in an area and prepares them for drawing, leaving the content to the
 * caller.
 */
#include "terminal/overlay.h"

#include <algorithm>

namespace kiv::terminal {

Rect centered_percent(Rect area, int width_percent, int height_percent) {
  // The product is taken in long long so that it cannot overflow: 81 columns at 50 percent give
  // 40.
  const int width = static_cast<int>(static_cast<long long>(area.width) * std::clamp(width_percent, 0, 100) / 100);
  const int height = static_cast<int>(static_cast<long long>(area.height) * std::clamp(height_percent, 0, 100) / 100);
  return centered(area, width, height);
}

Rect draw_overlay(Rect area, const Block& block, Buffer& buffer) {
  buffer.clear(area);
  block.render(area, buffer);
  return block.inner(area);
}

Rect dialog_box(Rect area, int width, int height) {
  // With 80 columns and a wanted width of 100, `w` is 72 and the box starts 4 columns in. Areas of
  // 8 columns or fewer give no width.
  const int w = std::min(width, std::max(area.width - 8, 0));
  const int x = area.x + (area.width - w) / 2;
  const int y = area.y + std::max(area.height - height, 0) / 2;
  return Rect{x, y, w, height};
}

}  // namespace kiv::terminal
