/*
 * Turns parsed Node values into plain C++ values and builds the errors for those that do not fit.
 * The decoders check the node's kind first and then its content, and return either the value or a
 * ReadError placed by the node's stored positions. The templates in the header build on these
 * functions: read_record_members() uses the field errors, the integer decoder calls
 * decode_signed() or decode_unsigned(), and read_enum() starts from read_unit_variant_name(). No
 * state is kept between calls.
 */
#include "json/record_reader.h"

#include <charconv>
#include <cmath>

namespace kiv::json {

namespace {

// Names from the text are shown inside messages; control characters are written as escapes so
// that a hostile key cannot drive the terminal that shows the error.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : printable(text)) {
    if (c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  out += '"';
  return out;
}

// Goes by the spelling, not the value: 1.0 and 1e3 do not count as integers. Meant for the text of
// a number node, which the parser has already checked.
bool is_integer_text(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

// Where a value's type error points: a scalar's last byte, a container's opening bracket.
Position type_error_position(const Node& node) {
  return node.kind == NodeKind::array || node.kind == NodeKind::object ? node.start : node.end;
}

}  // namespace

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string describe_value(const Node& node) {
  switch (node.kind) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case NodeKind::number:
      return is_integer_text(node.text) ? fmt::format("integer `{}`", node.text)
                                        : fmt::format("floating point `{}`", node.text);
    case NodeKind::string: return "string " + quoted_string(node.text);
    case NodeKind::array: return "sequence";
    case NodeKind::object: return "map";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "value";
}

ReadError invalid_type(const Node& node, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe_value(node), expected),
                   type_error_position(node)};
}

ReadError invalid_value(const Node& node, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe_value(node), expected),
                   type_error_position(node)};
}

ReadError unknown_field(const Member& member, std::span<const std::string_view> names) {
  if (names.empty()) {
    return ReadError{fmt::format("unknown field `{}`, there are no fields", printable(member.key)), member.key_end};
  }
  return ReadError{fmt::format("unknown field `{}`, expected {}", printable(member.key), expected_names(names)),
                   member.key_end};
}

ReadError duplicate_field(const Member& member) {
  return ReadError{fmt::format("duplicate field `{}`", printable(member.key)), member.key_end};
}

// The name is shown unescaped because it comes from a schema or a tag key, not from the text being
// read.
ReadError missing_field(const Node& object, std::string_view name) {
  return ReadError{fmt::format("missing field `{}`", name), object.end};
}

ReadError unknown_variant(std::string_view found, Position position, std::span<const std::string_view> names) {
  if (names.empty()) {
    return ReadError{fmt::format("unknown variant `{}`, there are no variants", printable(found)), position};
  }
  return ReadError{fmt::format("unknown variant `{}`, expected {}", printable(found), expected_names(names)), position};
}

ReadResult<std::string> Decoder<std::string>::decode(const Node& node) {
  if (node.kind != NodeKind::string) return std::unexpected(invalid_type(node, "a string"));
  return node.text;
}

ReadResult<bool> Decoder<bool>::decode(const Node& node) {
  if (node.kind != NodeKind::boolean) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

// Takes integers too, so 5 reads as 5.0. The text must be consumed to its end and the result be
// finite; 1e999 is reported as out of range at the number's last byte.
ReadResult<double> Decoder<double>::decode(const Node& node) {
  if (node.kind != NodeKind::number) return std::unexpected(invalid_type(node, "f64"));
  double value = 0;
  auto [end, error] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
  if (error != std::errc() || end != node.text.data() + node.text.size() || !std::isfinite(value)) {
    return std::unexpected(ReadError{"number out of range", node.end});
  }
  return value;
}

std::expected<unsigned long long, ReadError> decode_unsigned(const Node& node, std::string_view type_name,
                                                             unsigned long long max) {
  // A fraction or exponent is a type error even when the value is whole, so 1e3 is refused with
  // "floating point `1e3`".
  if (node.kind != NodeKind::number || !is_integer_text(node.text)) {
    return std::unexpected(invalid_type(node, type_name));
  }
  // A negative integer has the right type but lies outside the range, so -1 read as u32 gives
  // "invalid value: integer `-1`, expected u32".
  if (node.text.starts_with('-')) return std::unexpected(invalid_value(node, type_name));
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
  // Two limits apply: from_chars reports what overflows unsigned long long, and max narrows that
  // to the target type. For u8, 300 converts well and then fails against 255.
  if (error != std::errc() || end != node.text.data() + node.text.size() || value > max) {
    return std::unexpected(invalid_value(node, type_name));
  }
  return value;
}

std::expected<long long, ReadError> decode_signed(const Node& node, std::string_view type_name, long long min,
                                                  long long max) {
  if (node.kind != NodeKind::number || !is_integer_text(node.text)) {
    return std::unexpected(invalid_type(node, type_name));
  }
  long long value = 0;
  auto [end, error] = std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
  // The same two limits with a lower bound added: for i8, -129 converts but is below -128. The
  // caller may therefore cast the result to its type without loss.
  if (error != std::errc() || end != node.text.data() + node.text.size() || value < min || value > max) {
    return std::unexpected(invalid_value(node, type_name));
  }
  return value;
}

// Compares exact bytes, so case matters, and returns the first match if a name is listed twice.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// Accepts "name" and {"name": null} alike. The name is not checked against any list here; the
// position returned with it lets the caller place an "unknown variant" error.
ReadResult<std::pair<std::string, Position>> read_unit_variant_name(const Node& node, std::string_view expecting) {
  if (node.kind == NodeKind::string) return std::pair{node.text, node.end};
  if (node.kind != NodeKind::object) return std::unexpected(invalid_type(node, expecting));
  // Repeated keys count separately, since the parser keeps them. The error points at the second
  // key if there is one, or at the closing brace of an empty object.
  if (node.members.size() != 1) {
    return std::unexpected(ReadError{fmt::format("expected {} as a string or an object with one key", expecting),
                                     node.members.size() > 1 ? node.members[1].key_end : node.end});
  }
  const Member& member = node.members.front();
  if (member.value.kind != NodeKind::null) return std::unexpected(invalid_type(member.value, "unit variant"));
  return std::pair{member.key, member.key_end};
}

ReadResult<std::size_t> read_tag(const Node& node, std::string_view tag_key, std::string_view expecting,
                                 std::span<const std::string_view> variant_names) {
  if (node.kind != NodeKind::object) return std::unexpected(invalid_type(node, expecting));
  const Member* tag = nullptr;
  // Runs through all members even after the tag is found, so that a second tag is refused wherever
  // it stands. A repeated tag is thus reported before a wrong type or an unknown name in the
  // first.
  for (const Member& member : node.members) {
    if (member.key != tag_key) continue;
    if (tag != nullptr) return std::unexpected(duplicate_field(member));
    // Points into node.members, which does not change during the call.
    tag = &member;
  }
  if (tag == nullptr) return std::unexpected(missing_field(node, tag_key));
  if (tag->value.kind != NodeKind::string) return std::unexpected(invalid_type(tag->value, "variant identifier"));
  auto index = find_name(variant_names, tag->value.text);
  if (!index) return std::unexpected(unknown_variant(tag->value.text, tag->value.end, variant_names));
  // The index follows the order of variant_names, so the caller must keep its variants in that
  // same order.
  return *index;
}

}  // namespace kiv::json
