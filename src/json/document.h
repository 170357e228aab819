#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kiv::json {

/// A place in a JSON text: line counted from 1, column counted in bytes from 1.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Position&) const = default;
};

/// A failure of reading JSON: what went wrong and where. Its display is the message followed
/// by " at line L column C", the form that callers quote inside their own messages.
struct ReadError {
  std::string message;
  Position position;

  /// "{message} at line {line} column {column}".
  std::string display() const;
};

/// The JSON types, as the reader tells them apart.
enum class NodeKind { null, boolean, number, string, array, object };

struct Member;

/// One value of a parsed JSON text, with the places the strict record readers quote in their
/// errors. Objects keep every member in document order, repeated keys included, so that a
/// reader can refuse a repetition rather than silently keep one of them.
struct Node {
  NodeKind kind = NodeKind::null;
  /// Where the value begins (its first byte).
  Position start;
  /// Where the value ends: the last byte of a scalar, the closing bracket of an array or object.
  Position end;
  bool boolean = false;
  /// A string's decoded content (valid UTF-8), or a number exactly as written.
  std::string text;
  std::vector<Node> elements;
  std::vector<Member> members;
};

/// One key and value of an object.
struct Member {
  std::string key;
  /// The closing quote of the key: where key errors (unknown, duplicate) are reported.
  Position key_end;
  Node value;
};

/// Reads `text` as exactly one JSON value (RFC 8259) followed by nothing but JSON white space.
/// Refuses invalid UTF-8 inside strings, control characters in strings, lone surrogate escapes,
/// nesting deeper than 128 levels and anything after the value ("trailing characters").
std::expected<Node, ReadError> parse_document(std::string_view text);

}  // namespace kiv::json

template <>
struct fmt::formatter<kiv::json::ReadError> : fmt::formatter<std::string> {
  auto format(const kiv::json::ReadError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string>::format(error.display(), context);
  }
};
