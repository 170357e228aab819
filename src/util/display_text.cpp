/*
 * Makes text fit for messages by walking it one code point at a time. `append_escaped` takes each
 * character and its length from `decode_utf8_at`, then writes an escape or copies the original
 * bytes. The quoting and escaping functions wrap it with different styles, and all but
 * `quoted_for_message` pass the text through `to_utf8_lossy` first. The control check and the cut
 * step through text with the same decoder.
 */
#include "util/display_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "util/text.h"

namespace kiv {

namespace {

/// Characters that messages show as \u{hex}: controls, separators other than the blank,
/// invisible format characters, combining marks that would attach to the quote, private use
/// and non-characters.
bool needs_hex_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return true;
  }
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
      c == 0x180E || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F)) {
    return true;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  // The mask drops the plane number and the lowest bit, so the last two code points of every plane
  // match, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
  return false;
}

/// Which characters an escaping keeps as they are.
struct EscapeStyle {
  bool quotes = false;            ///< '"' and '\\' escaped, for text inside double quotes
  bool keep_line_layout = false;  ///< line feeds and tabs kept
};

void append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
  for (std::size_t index = 0; index < text.size();) {
    auto [c, length] = decode_utf8_at(text, index);
    const bool layout = c == '\n' || c == '\t';
    // The order of these tests matters: kept layout comes before the named escapes, and those
    // before the hex test, which would also match line feeds, tabs and NUL.
    if (style.quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (layout && style.keep_line_layout) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (needs_hex_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(index, length));
    }
    index += length;
  }
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [code_point, length] = decode_utf8_at(text, at);
    // A stray byte from 0x80 to 0x9F decodes to its own value, so it counts as a C1 control too.
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return true;
    at += length;
  }
  return false;
}

// `index` must be below the text's size. The length is at least 1 and never reaches past the end,
// so callers that add it to their position always finish.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    length = 4, value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2, value = lead & 0x1F;
  } else {
    return {lead, 1};
  }
  // A sequence cut off by the end yields its lead byte alone, and the caller resumes at the next
  // byte.
  if (index + length > text.size()) return {lead, 1};
  for (std::size_t offset = 1; offset < length; ++offset) {
    const auto next = static_cast<unsigned char>(text[index + offset]);
    if ((next & 0xC0) != 0x80) return {lead, 1};
    // Each continuation byte adds six bits: E2 80 A6 goes from 0x2 to 0x80 to 0x2026.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

std::string quoted_for_message(std::string_view text) {
  std::string quoted = "\"";
  append_escaped(quoted, text, EscapeStyle{true, false});
  return quoted + "\"";
}

std::string escaped_text(std::string_view text) {
  std::string out;
  append_escaped(out, to_utf8_lossy(text), EscapeStyle{});
  return out;
}

std::string escaped_path(const std::filesystem::path& path) { return escaped_text(path.native()); }

std::string escaped_lines(std::string_view text) {
  std::string out;
  append_escaped(out, to_utf8_lossy(text), EscapeStyle{false, true});
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_characters) {
  // Where the last kept character ends if the text must be cut, found on the way.
  std::size_t kept_end = 0;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++characters) {
    // Reached only while bytes remain, so a text of exactly `max_characters` is returned whole.
    if (characters == max_characters) {
      if (max_characters == 0) return {};
      return std::string(text.substr(0, kept_end)) + "\u2026";
    }
    at += decode_utf8_at(text, at).second;
    // Leaves room for the ellipsis: with a maximum of 4, "abcdef" records the end of "c" and gives
    // "abc…". With 1 nothing is recorded, and the ellipsis stands alone.
    if (characters + 2 == max_characters) kept_end = at;
  }
  return std::string(text);
}

}  // namespace kiv
