#pragma once

// What a UI draws one frame into: the cell buffer and where the text cursor goes.

#include <optional>

#include "terminal/buffer.h"

namespace kiv::terminal {

/// One frame being drawn. The cursor stays hidden unless the drawing places it.
struct Frame {
  Buffer& buffer;
  /// Where the text cursor is shown after the frame is written; hidden when unset.
  std::optional<Position> cursor;

  /// The whole screen.
  Rect area() const { return buffer.area(); }
  /// Shows the text cursor at `position` once the frame is written (outside the screen: hidden).
  void set_cursor(Position position) {
    if (buffer.area().contains(position)) cursor = position;
  }
};

}  // namespace kiv::terminal
