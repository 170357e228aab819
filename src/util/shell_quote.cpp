/*
 * Returns plain words as they are and wraps others in single quotes.
 */
#include "util/shell_quote.h"

namespace kiv {

std::string shell_quote(std::string_view text) {
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  };
  bool needs_quotes = false;
  for (char c : text) needs_quotes = needs_quotes || !bare(c);
  if (!needs_quotes) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kiv
