#include "terminal/screen.h"

#include "terminal/ansi.h"

namespace kiv::terminal {

Result<void> Screen::draw(const std::function<void(Frame&)>& render) {
  auto size = terminal_.size();
  if (!size) return std::unexpected(size.error());
  const Rect area{0, 0, std::max(0, size->width), std::max(0, size->height)};
  Buffer& next = buffers_[current_];
  Buffer& previous = buffers_[1 - current_];
  if (next.area() != area || previous.area() != area) {
    next.resize(area);
    previous.resize(area);
    full_repaint_ = true;
  } else {
    next.reset();
  }
  Frame frame{next, std::nullopt};
  render(frame);

  std::string out;
  if (full_repaint_) {
    // The cleared screen is blank in the default look: only the other cells are written.
    out += ansi::RESET_STYLE;
    out += ansi::CLEAR_SCREEN;
    previous.reset();
  }
  const std::vector<CellUpdate> updates = Buffer::diff(previous, next);
  if (cursor_visible_ && (!updates.empty() || full_repaint_)) {
    out += ansi::HIDE_CURSOR;
    cursor_visible_ = false;
  }
  out += ansi::encode_updates(updates);
  if (frame.cursor) {
    // A cursor that stays where it was needs no bytes when no cell moved it.
    if (!cursor_visible_ || !updates.empty() || cursor_position_ != *frame.cursor) {
      out += ansi::move_cursor(*frame.cursor);
      if (!cursor_visible_) out += ansi::SHOW_CURSOR;
    }
    cursor_visible_ = true;
    cursor_position_ = *frame.cursor;
  } else if (cursor_visible_) {
    out += ansi::HIDE_CURSOR;
    cursor_visible_ = false;
  }
  last_write_size_ = out.size();
  full_repaint_ = false;
  current_ = 1 - current_;
  if (out.empty()) return {};
  auto written = terminal_.write(out);
  // What the terminal shows is unknown after a failed write: the next frame repaints it all.
  if (!written) full_repaint_ = true;
  return written;
}

}  // namespace kiv::terminal
