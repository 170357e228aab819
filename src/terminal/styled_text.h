#pragma once

// Styled text: a span is text in one style, a line is a row of spans, and what a widget
// shows is a list of lines.

#include <string>
#include <string_view>
#include <vector>

#include "terminal/style.h"

namespace kiv::terminal {

/// Where a line sits in a row wider than it.
enum class Alignment { Left, Center, Right };

/// Text in one style. The text may hold anything: the buffer sanitizes it when it is drawn.
struct Span {
  std::string content;
  Style style;

  Span() = default;
  /// `text` in `span_style`.
  Span(std::string text, Style span_style = {}) : content(std::move(text)), style(span_style) {}  // NOLINT
  Span(const char* text, Style span_style = {}) : content(text), style(span_style) {}  // NOLINT
  /// The columns the text takes.
  int width() const;
  friend bool operator==(const Span&, const Span&) = default;
};

/// One row of spans; `style` lies under every span's own style.
struct Line {
  std::vector<Span> spans;
  Style style;
  Alignment alignment = Alignment::Left;

  Line() = default;
  /// One span of `text`, the line in `line_style`.
  Line(std::string text, Style line_style = {}) : spans{Span(std::move(text))}, style(line_style) {}  // NOLINT
  Line(const char* text, Style line_style = {}) : spans{Span(text)}, style(line_style) {}  // NOLINT
  /// The spans `pieces`, the line in `line_style`.
  Line(std::vector<Span> pieces, Style line_style = {}) : spans(std::move(pieces)), style(line_style) {}  // NOLINT
  /// The columns all spans take together.
  int width() const;
  /// This line with `where` as its alignment.
  Line aligned(Alignment where) const;
  /// The spans' texts joined, unstyled.
  std::string plain_text() const;
  friend bool operator==(const Line&, const Line&) = default;
};

/// Several lines.
using Text = std::vector<Line>;

/// `text` split at line feeds into lines of one span each in `style` ("\r\n" counts as one break).
Text text_from_string(std::string_view text, Style style = {});

}  // namespace kiv::terminal
