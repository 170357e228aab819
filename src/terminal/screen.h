#pragma once

// Drawing frames on a terminal: each frame is rendered into a fresh buffer and compared with
// the previous one, and only the changed cells are written, in one write.
//
// The full-screen UIs draw through `run_ui_loop` (terminal/ui_loop.h), which owns a screen
// for the time it runs.

#include <cstddef>
#include <functional>

#include "terminal/buffer.h"
#include "terminal/frame.h"
#include "terminal/terminal.h"

namespace kiv::terminal {

/// Owns the two frames' buffers for one terminal, which it borrows.
class Screen {
 public:
  explicit Screen(Terminal& terminal) : terminal_(terminal) {}

  /// Draws one frame: sizes the buffers to the terminal (a new size repaints everything),
  /// calls `render` with a blank frame, then writes the cells that differ from the previous
  /// frame and shows the cursor where the frame placed it (hidden otherwise), all in one
  /// write. Fails when the size cannot be read or the write fails.
  Result<void> draw(const std::function<void(Frame&)>& render);
  /// Makes the next `draw` clear the screen and write every cell (after a stop and continue,
  /// or when something else wrote to the terminal).
  void invalidate() { full_repaint_ = true; }
  /// The number of bytes the last `draw` wrote.
  std::size_t last_write_size() const { return last_write_size_; }
  /// The frame drawn last.
  const Buffer& last_frame() const { return buffers_[1 - current_]; }

 private:
  Terminal& terminal_;
  Buffer buffers_[2];
  int current_ = 0;
  bool full_repaint_ = true;
  bool cursor_visible_ = false;
  Position cursor_position_;
  std::size_t last_write_size_ = 0;
};

}  // namespace kiv::terminal
