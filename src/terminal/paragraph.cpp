/*
 * Breaks lines of styled text into rows of a given width and draws them downwards until the area
 * is full. wrap_line flattens the spans into single characters that carry their style, so a break
 * may fall inside a span, and RowBuilder joins them into spans again. Paragraph::render uses these
 * rows only when wrapping is set.
 */
#include "terminal/paragraph.h"

#include "terminal/text_width.h"

namespace kiv::terminal {

namespace {

/// One displayed character with the style its span gave it.
struct StyledGrapheme {
  Grapheme grapheme;
  Style style;
  bool blank() const { return grapheme.symbol == " "; }
};

/// Builds rows from styled characters, joining neighbours of one style into one span.
class RowBuilder {
 public:
  explicit RowBuilder(const Line& source) : style_(source.style), alignment_(source.alignment) {}

  void add(const StyledGrapheme& item) {
    if (current_.spans.empty() || current_.spans.back().style != item.style) {
      current_.spans.emplace_back(std::string(), item.style);
    }
    current_.spans.back().content += item.grapheme.symbol;
    width_ += item.grapheme.width;
  }
  int width() const { return width_; }
  bool empty() const { return width_ == 0; }
  void finish(std::vector<Line>& rows) {
    current_.style = style_;
    current_.alignment = alignment_;
    rows.push_back(std::move(current_));
    // A moved-from line has no dependable content, so it is replaced. The spans must be empty for
    // `add` to open a fresh one.
    current_ = Line{};
    current_.spans.clear();
    width_ = 0;
  }

 private:
  Line current_ = Line(std::vector<Span>{});
  Style style_;
  Alignment alignment_;
  int width_ = 0;
};

}  // namespace

std::vector<Line> wrap_line(const Line& line, int width, bool trim) {
  std::vector<Line> rows;
  // No width gives no rows at all, unlike an empty line, which gives one.
  if (width <= 0) return rows;
  std::vector<StyledGrapheme> items;
  for (const Span& span : line.spans) {
    for_each_grapheme(span.content, [&](const Grapheme& g) { items.push_back({g, span.style}); });
  }
  RowBuilder row(line);
  bool continuation = false;
  std::size_t index = 0;
  while (index < items.size()) {
    std::size_t end = index;
    if (items[index].blank()) {
      while (end < items.size() && items[end].blank()) ++end;
      for (; index < end; ++index) {
        // Applies to continuation rows only, so the indentation of the first row is kept.
        if (continuation && trim && row.empty()) continue;
        if (row.width() + 1 > width) {
          // Blanks at the end of a full row are where it breaks; they are not carried over.
          continuation = true;
          row.finish(rows);
          // Without `trim` the blank that did not fit falls through and starts the new row.
          if (trim) continue;
        }
        row.add(items[index]);
      }
      continue;
    }
    int word_width = 0;
    while (end < items.size() && !items[end].blank()) word_width += items[end++].grapheme.width;
    // A word moves down whole only if it fits a row by itself: at width 8, "hello world" breaks
    // before "world". A longer word starts in the current row: at width 4, "a bcdefg" gives "a bc"
    // and "defg".
    if (row.width() + word_width > width && !row.empty() && word_width <= width) {
      row.finish(rows);
      continuation = true;
    }
    for (; index < end; ++index) {
      if (row.width() + items[index].grapheme.width > width && !row.empty()) {
        row.finish(rows);
        continuation = true;
      }
      // A character wider than the whole row, such as a double-width one in a single column, is
      // left out.
      if (items[index].grapheme.width <= width) row.add(items[index]);
    }
  }
  // The second condition gives a line without characters its one row.
  if (!row.empty() || rows.empty()) row.finish(rows);
  return rows;
}

void Paragraph::render(Rect area, Buffer& buffer) const {
  const Rect inside = render_widget_frame(area, buffer, style, block);
  if (inside.empty()) return;
  int y = inside.y;
  for (const Line& line : lines) {
    if (y >= inside.bottom()) break;
    if (!wrap) {
      draw_aligned_line(buffer, line, inside.row(y - inside.y));
      ++y;
      continue;
    }
    for (const Line& row : wrap_line(line, inside.width, wrap->trim)) {
      // Checked again here because one line may wrap past the bottom.
      if (y >= inside.bottom()) break;
      draw_aligned_line(buffer, row, inside.row(y - inside.y));
      ++y;
    }
  }
}

}  // namespace kiv::terminal
