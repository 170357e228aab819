/*
 * Converts between the one-line texts typed into form fields and structured TOML values.
 * split_top_level is the scanner beneath parse_key_value_pairs, whereas parse_argv_array leaves
 * the syntax to the TOML parser and checks only the resulting kinds. Both parsers report bad input
 * through Result, and format_inline_map_text goes the other way, from a value to text. No state is
 * kept between calls.
 */
#include "editor/field_text.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kiv::editor {

// The parts are views into text, which must outlive them. For separator ',' the text a=[1,2],b
// gives a=[1,2] and b, and an empty text gives one empty part.
std::vector<std::string_view> split_top_level(std::string_view text, char separator) {
  enum class Quote { None, Double, Single };
  std::vector<std::string_view> parts;
  Quote quote = Quote::None;
  bool escaped = false;
  std::size_t brackets = 0;
  std::size_t braces = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (quote == Quote::Double) {
      // The character after a backslash is passed over, so \" does not end the quote.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quote = Quote::None;
      }
      continue;
    }
    if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
      continue;
    }
    if (c == '"') {
      quote = Quote::Double;
    } else if (c == '\'') {
      quote = Quote::Single;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      // A stray closing bracket is ignored; the counter is unsigned and would wrap below zero, and
      // no later separator would count.
      if (brackets > 0) --brackets;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      if (braces > 0) --braces;
    } else if (c == separator && brackets == 0 && braces == 0) {
      parts.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

Result<std::vector<std::pair<std::string, std::string>>> parse_key_value_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view part : split_top_level(text, ',')) {
    const std::string_view trimmed = trim_unicode_whitespace(part);
    if (trimmed.empty()) continue;
    // Only the first equals sign splits, so a=b=c gives key a and value b=c.
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) return fail("expected key=value pair, got '{}'", trimmed);
    const std::string_view key = trim_unicode_whitespace(trimmed.substr(0, equals));
    const std::string_view value = trim_unicode_whitespace(trimmed.substr(equals + 1));
    if (key.empty() || value.empty()) return fail("expected non-empty key=value pair, got '{}'", trimmed);
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

Result<tomldoc::Value> parse_argv_array(std::string_view text) {
  // Wrapping the text as the value of one key lets the document parser read it; the array is then
  // fetched back under that key.
  auto document = tomldoc::Document::parse(fmt::format("value = {}", text));
  if (!document) return fail("command must be a TOML string array: {}", document.error().display());
  auto item = document->get({std::string("value")});
  if (!item || !item->is_value() || !item->value.is_array()) return fail("command must be a TOML string array");
  for (const tomldoc::ArrayElement& element : item->value.elements) {
    if (!element.value.is_string()) return fail("command must contain only strings");
  }
  return item->value;
}

std::string format_inline_map_text(const tomldoc::Value& inline_table) {
  std::vector<std::string> parts;
  for (const tomldoc::InlineEntry& entry : inline_table.entries) {
    std::string key;
    // A dotted key is stored in parts and joined again, so a.b = 1 is written as a.b=1.
    for (const std::string& part : entry.key) {
      if (!key.empty()) key += '.';
      key += part;
    }
    const std::string value = entry.value.is_string() ? entry.value.string_value : entry.value.render();
    parts.push_back(fmt::format("{}={}", key, value));
  }
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

}  // namespace kiv::editor
