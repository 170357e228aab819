#pragma once

// The cell buffer: what the screen should show, as a grid of styled cells. Widgets draw into
// it; the screen compares it with the previous frame and writes only the cells that changed.
// Every text put into cells is sanitized (see text_width.h), so nothing drawn reaches the
// terminal as a control character, and nothing is drawn outside the buffer's area.

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/geometry.h"
#include "terminal/style.h"
#include "terminal/styled_text.h"

namespace kiv::terminal {

/// One cell: the displayed character (a base and its combining marks) and its look. The cell
/// right of a wide character has an empty symbol: the wide one covers it.
struct Cell {
  std::string symbol = " ";
  CellStyle style;

  /// Whether this cell is covered by the wide character left of it.
  bool is_continuation() const { return symbol.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

/// A changed cell, as the difference of two buffers lists it.
struct CellUpdate {
  Position position;
  const Cell* cell = nullptr;
};

/// A grid of cells covering `area`.
class Buffer {
 public:
  Buffer() = default;
  /// A buffer of blank, unstyled cells.
  explicit Buffer(Rect area);

  /// The cells covered.
  const Rect& area() const { return area_; }
  /// Makes the buffer cover `area` with blank, unstyled cells.
  void resize(Rect area);
  /// Makes every cell blank and unstyled.
  void reset();

  /// The cell at `position`, or null outside the area.
  Cell* cell(Position position);
  /// The cell at `position`, or null outside the area.
  const Cell* cell(Position position) const;

  /// Draws `text` from (x, y) to the right in `style` (patched over each cell's look), at most
  /// `max_width` columns and never past the buffer's right edge. A wide character that does
  /// not fit whole is left out. Returns the column after the last one drawn.
  int set_string(int x, int y, std::string_view text, Style style, int max_width = INT_MAX);
  /// Draws `span` as `set_string` does.
  int set_span(int x, int y, const Span& span, int max_width = INT_MAX);
  /// Draws the spans of `line` one after the other from (x, y), each in the line's style
  /// patched with its own; alignment is the caller's job. Returns the column after the last one.
  int set_line(int x, int y, const Line& line, int max_width = INT_MAX);
  /// Applies `style` to every cell of `area` (clipped to the buffer).
  void set_style(Rect area, Style style);
  /// Makes every cell of `area` (clipped to the buffer) blank and unstyled.
  void clear(Rect area);

  /// The symbols of row `y` joined (a wide character once), for tests and captures.
  std::string row_text(int y) const;
  /// Every row's text, top to bottom.
  std::vector<std::string> row_texts() const;

  /// The cells of `next` that differ from `previous`, row by row. When the two cover
  /// different areas, every cell of `next` is listed. The cell right of a wide character is
  /// never listed (drawing the wide one covers it), and a cell that a wide character of
  /// `previous` covered is listed when it changed.
  static std::vector<CellUpdate> diff(const Buffer& previous, const Buffer& next);

 private:
  std::size_t index_of(int x, int y) const {
    return static_cast<std::size_t>((y - area_.y) * area_.width + (x - area_.x));
  }
  /// Puts one displayed character at (x, y), keeping wide characters whole: a wide character
  /// cut by the write is replaced by blanks.
  void put(int x, int y, std::string symbol, int width, Style style);

  Rect area_;
  std::vector<Cell> cells_;
};

/// Draws `line` in the first row of `area` at its alignment, cut at the area's right edge.
void draw_aligned_line(Buffer& buffer, const Line& line, Rect area);

}  // namespace kiv::terminal
