/*
 * Checks header names against a set of allowed characters and values against a few forbidden ones.
 */
#include "bridges/http_header_rules.h"

#include <algorithm>

namespace kiv {

bool is_http_token(std::string_view name) {
  constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           symbols.find(c) != std::string_view::npos;
  });
}

bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace kiv
