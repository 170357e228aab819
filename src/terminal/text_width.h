#pragma once

// How many terminal columns text takes. The layer measures with its own table because the
// C library's wcwidth knows nothing beyond ASCII in the C locale, and a row whose measured
// width differs from the drawn one pushes the rest of the row out of its cells.
//
// The rules, which every cell of the buffer follows:
// - wide (East Asian wide and fullwidth, most emoji): 2 columns;
// - combining marks: 0 columns, joined to the character before them;
// - invisible format characters (bidirectional controls, joiners, soft hyphen, tags) and
//   variation selectors: dropped, since terminals disagree on how they change what follows
//   (an emoji sequence joined with U+200D shows as its separate emoji);
// - control characters (C0, DEL, C1, line and paragraph separators) and bytes that are not
//   UTF-8: shown as U+FFFD, 1 column, so nothing from a value reaches the terminal as a
//   control;
// - everything else: 1 column.

#include <cstddef>
#include <string>
#include <type_traits>
#include <string_view>
#include <tuple>

namespace kiv::terminal {

/// Whether `c` takes two columns.
bool is_wide_code_point(char32_t c);

/// Whether `c` is a combining mark that joins the character before it (0 columns).
bool is_combining_code_point(char32_t c);

/// Whether `c` is an invisible format character or variation selector that the layer drops.
bool is_dropped_code_point(char32_t c);

/// Whether `c` is shown as U+FFFD instead of itself: C0 and C1 controls, DEL, U+2028 and U+2029.
bool is_control_code_point(char32_t c);

/// The columns `c` takes on its own: 0 for combining and dropped characters, 2 for wide
/// ones, 1 otherwise (controls included, as they are shown as U+FFFD).
int code_point_width(char32_t c);

/// One displayed character: a base with its combining marks, as the bytes that are written,
/// and its width (1 or 2).
struct Grapheme {
  std::string symbol;
  int width = 1;
};

/// Calls `visit(const Grapheme&)` for each displayed character of `text` in order, after
/// the substitutions above (controls and invalid bytes become U+FFFD, dropped characters
/// vanish, combining marks join the previous character; a combining mark with nothing before
/// it is dropped). A visitor that returns `bool` stops the walk by returning false.
template <typename Visitor>
void for_each_grapheme(std::string_view text, Visitor&& visit);

/// The display width of `text` in columns, by the rules above.
int text_width(std::string_view text);

/// `text` after the substitutions above, as the cells would show it.
std::string sanitized_text(std::string_view text);

/// Decodes the code point at byte `index`; a byte that does not start a well-formed sequence
/// (overlong, surrogate, truncated, past U+10FFFF) gives U+FFFD with length 1.
std::pair<char32_t, std::size_t> decode_code_point(std::string_view text, std::size_t index);

/// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

template <typename Visitor>
void for_each_grapheme(std::string_view text, Visitor&& visit) {
  // Returns false when the visitor asked to stop.
  auto deliver = [&](const Grapheme& grapheme) {
    if constexpr (std::is_same_v<std::invoke_result_t<Visitor&, const Grapheme&>, bool>) {
      return visit(grapheme);
    } else {
      visit(grapheme);
      return true;
    }
  };
  Grapheme pending;
  bool has_pending = false;
  for (std::size_t index = 0; index < text.size();) {
    const auto byte = static_cast<unsigned char>(text[index]);
    char32_t c = byte;
    if (byte >= 0x20 && byte < 0x7F) {
      // Printable ASCII, by far the most common case, needs no table.
      ++index;
    } else {
      std::size_t length = 0;
      std::tie(c, length) = decode_code_point(text, index);
      index += length;
      if (is_dropped_code_point(c)) continue;
      if (is_combining_code_point(c)) {
        if (has_pending) append_utf8(pending.symbol, c);
        continue;
      }
    }
    if (has_pending && !deliver(static_cast<const Grapheme&>(pending))) return;
    pending.symbol.clear();
    if (is_control_code_point(c)) {
      pending.symbol = "\uFFFD";
      pending.width = 1;
    } else if (c < 0x80) {
      pending.symbol += static_cast<char>(c);
      pending.width = 1;
    } else {
      append_utf8(pending.symbol, c);
      pending.width = is_wide_code_point(c) ? 2 : 1;
    }
    has_pending = true;
  }
  if (has_pending) deliver(static_cast<const Grapheme&>(pending));
}

}  // namespace kiv::terminal
