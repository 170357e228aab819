#pragma once

// A guard in front of the TOML reader: it recurses once per dotted key part and per table
// level, so a hostile file with a key of thousands of parts would overflow the stack. The
// text is scanned for how deep each key would nest before the reader sees it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The most table levels a key may reach, counting its table header, the inline tables and
/// arrays around it and its own dotted parts.
inline constexpr std::size_t MAX_TOML_NESTING = 128;

/// Where a configuration text nests too deeply, and how.
struct NestingViolation {
  std::size_t line = 0;    ///< counted from 1
  std::size_t column = 0;  ///< bytes from the line's start, counted from 1
  std::string description;

  bool operator==(const NestingViolation&) const = default;
};

/// The first place in `text` where a key has more than `MAX_TOML_NESTING` dotted parts, a
/// table header more than that many parts, or a key, inline table or array lies deeper than
/// that many levels; nothing when there is none. Text that is not valid TOML is scanned as
/// far as it can be and otherwise left to the TOML reader to report.
std::optional<NestingViolation> find_excessive_nesting(std::string_view text);

}  // namespace kiv
