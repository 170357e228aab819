#pragma once

// A paragraph: lines of styled text in an area, cut at its edges or wrapped at word
// boundaries.

#include <optional>

#include "terminal/block.h"
#include "terminal/buffer.h"

namespace kiv::terminal {

/// How a paragraph wraps its lines.
struct Wrap {
  /// Whether the blanks at the start of a line produced by wrapping are left out.
  bool trim = true;
};

/// Styled lines drawn from the top of an area; rows below the area are cut off.
struct Paragraph {
  Paragraph() = default;
  /// A paragraph of `text` without block, style or wrap.
  explicit Paragraph(Text text) : lines(std::move(text)) {}

  /// This paragraph inside `frame`.
  Paragraph with_block(Block frame) const {
    Paragraph copy = *this;
    copy.block = std::move(frame);
    return copy;
  }
  /// This paragraph wrapping its lines.
  Paragraph wrapped(Wrap how = Wrap{}) const {
    Paragraph copy = *this;
    copy.wrap = how;
    return copy;
  }

  Text lines;
  /// The look of the whole area under the text.
  Style style;
  std::optional<Block> block;
  /// Unset: each line is one row, cut at the right edge. Set: lines wrap at word boundaries;
  /// a word wider than the row is broken between characters.
  std::optional<Wrap> wrap;

  /// Draws the paragraph (and its block) over `area`.
  void render(Rect area, Buffer& buffer) const;
};

/// `line` wrapped to rows of `width` columns as a wrapping paragraph shows it: breaks at
/// blanks, words wider than a row broken between characters, and with `trim` the blanks
/// that would start a continuation row left out. An empty line gives one empty row.
std::vector<Line> wrap_line(const Line& line, int width, bool trim);

}  // namespace kiv::terminal
