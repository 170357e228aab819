/*
 * Measures, joins and splits styled text. Widths are summed anew on each call from the spans'
 * display columns, not their bytes.
 */
#include "terminal/styled_text.h"

#include "terminal/text_width.h"

namespace kiv::terminal {

int Span::width() const { return text_width(content); }

int Line::width() const {
  int total = 0;
  for (const Span& span : spans) total += span.width();
  return total;
}

Line Line::aligned(Alignment where) const {
  Line copy = *this;
  copy.alignment = where;
  return copy;
}

std::string Line::plain_text() const {
  std::string out;
  for (const Span& span : spans) out += span.content;
  return out;
}

Text text_from_string(std::string_view text, Style style) {
  Text lines;
  std::size_t start = 0;
  // The `<=` admits one more pass after a final line feed: "a\n" gives "a" and an empty line, and
  // an empty string gives one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.emplace_back(std::string(piece), style);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace kiv::terminal
