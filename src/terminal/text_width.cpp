/*
 * Measures and cleans text for terminal cells, and converts between UTF-8 bytes and code points.
 * Width and sanitized text come from the same grapheme walk, so the columns counted match the
 * symbols written out. That walk decodes with the function here whatever is not printable ASCII,
 * and rebuilds symbols with the encoder.
 */
#include "terminal/text_width.h"

namespace kiv::terminal {

bool is_control_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

int code_point_width(char32_t c) {
  if (is_dropped_code_point(c) || is_combining_code_point(c)) return 0;
  if (is_control_code_point(c)) return 1;
  return is_wide_code_point(c) ? 2 : 1;
}

int text_width(std::string_view text) {
  int width = 0;
  for_each_grapheme(text, [&](const Grapheme& grapheme) { width += grapheme.width; });
  return width;
}

std::string sanitized_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_grapheme(text, [&](const Grapheme& grapheme) { out += grapheme.symbol; });
  return out;
}

// `index` must lie inside `text`, as the lead byte is read without a bounds check.
std::pair<char32_t, std::size_t> decode_code_point(std::string_view text, std::size_t index) {
  constexpr std::pair<char32_t, std::size_t> invalid{U'\uFFFD', 1};
  const auto lead = static_cast<unsigned char>(text[index]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return invalid;
  }
  if (index + length > text.size()) return invalid;
  for (std::size_t offset = 1; offset < length; ++offset) {
    const auto next = static_cast<unsigned char>(text[index + offset]);
    // Length 1 makes the walk resume at the next byte: E2 82 41 gives two U+FFFD and then "A", so
    // the letter is not swallowed.
    if ((next & 0xC0u) != 0x80u) return invalid;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, length};
}

// Expects a code point such as `decode_code_point` returns; `c` itself is not checked.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kiv::terminal
