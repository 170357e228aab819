#pragma once

// A table: rows of cells in columns sized by constraints, with an optional header row and a
// selected row that is highlighted and kept in view.

#include <cstddef>
#include <optional>
#include <vector>

#include "terminal/block.h"
#include "terminal/buffer.h"
#include "terminal/layout.h"

namespace kiv::terminal {

/// One row of a table: one line per column (missing cells are empty, extra ones are not
/// drawn); `style` covers the whole row under the cells.
struct Row {
  Row() = default;
  /// A row of `texts` over `row_style`.
  Row(std::vector<Line> texts, Style row_style = {}) : cells(std::move(texts)), style(row_style) {}  // NOLINT

  std::vector<Line> cells;
  Style style;
};

/// What outlives a frame of a table: the selected row and the first row shown.
struct TableState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
};

/// Rows drawn one per line below an optional header.
struct Table {
  std::vector<Row> rows;
  /// Shown above the rows, never scrolled away.
  std::optional<Row> header;
  /// One constraint per column, splitting the inner width less the spacing.
  std::vector<Constraint> widths;
  /// Blank columns between two columns.
  int column_spacing = 1;
  std::optional<Block> block;
  /// The look of the whole area.
  Style style;
  /// Applied over the selected row.
  Style highlight_style;

  /// Draws from the first row, without selection or scrolling; rows below the area are cut off.
  void render(Rect area, Buffer& buffer) const;
  /// Draws from `state.offset`, moving it so that the selected row is in view, and highlights
  /// the selected row.
  void render(Rect area, Buffer& buffer, TableState& state) const;

  /// The columns' rectangles (x and width) within a row of `width` cells starting at column 0.
  std::vector<Rect> column_areas(int width) const;
};

}  // namespace kiv::terminal
