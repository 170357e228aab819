#pragma once

// Strict reading of JSON records: one declarative mechanism for every record type.
//
// A record type describes its keys once in a `RecordSchema` (name, required or defaulted,
// how to read the value); `read_record` then refuses undeclared keys (unless the schema says
// to ignore them), repeated keys and missing required keys, each with the place in the text.
// Values are read through `Decoder<T>`, which record types specialize for themselves, so
// records nest: a field of record type is read by that record's own schema.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/document.h"

namespace kiv::json {

template <typename T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// ---------------------------------------------------------------------------------------------
// Error texts. Each error is placed where a reader of the text finds the fault: key errors at
// the key's closing quote, a missing key at the object's closing brace, a wrong scalar at its
// last byte, a wrong array or object at its opening bracket.

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; for an empty list "nothing".
std::string expected_names(std::span<const std::string_view> names);

/// How a value is named in type errors: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"text\"", "sequence", "map".
std::string describe_value(const Node& node);

/// "invalid type: {describe_value}, expected {expected}".
ReadError invalid_type(const Node& node, std::string_view expected);

/// "invalid value: {describe_value}, expected {expected}" (a value of the right type that is
/// out of range).
ReadError invalid_value(const Node& node, std::string_view expected);

/// "unknown field `{key}`, expected {names}" ("there are no fields" when `names` is empty).
ReadError unknown_field(const Member& member, std::span<const std::string_view> names);

/// "duplicate field `{key}`".
ReadError duplicate_field(const Member& member);

/// "missing field `{name}`", placed at the closing brace of `object`.
ReadError missing_field(const Node& object, std::string_view name);

/// "unknown variant `{found}`, expected {names}" ("there are no variants" when empty).
ReadError unknown_variant(std::string_view found, Position position, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Decoders of plain values.

/// How a JSON value becomes a `T`. Specialize with `static ReadResult<T> decode(const Node&)`.
template <typename T>
struct Decoder;

/// Reads `node` as a `T` through its decoder.
template <typename T>
ReadResult<T> decode(const Node& node) {
  return Decoder<T>::decode(node);
}

/// Parses `text` as one JSON document and reads it as a `T`; the first fault ends the reading.
template <typename T>
ReadResult<T> read_document(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  return decode<T>(*document);
}

template <>
struct Decoder<Node> {
  static ReadResult<Node> decode(const Node& node) { return node; }
};

template <>
struct Decoder<std::string> {
  static ReadResult<std::string> decode(const Node& node);
};

template <>
struct Decoder<bool> {
  static ReadResult<bool> decode(const Node& node);
};

template <>
struct Decoder<double> {
  static ReadResult<double> decode(const Node& node);
};

/// Reads a JSON integer into `T`; fractions and exponents are type errors, values outside
/// `T` are value errors naming the type ("u32", "i64", ...).
std::expected<unsigned long long, ReadError> decode_unsigned(const Node& node, std::string_view type_name,
                                                             unsigned long long max);
std::expected<long long, ReadError> decode_signed(const Node& node, std::string_view type_name, long long min,
                                                  long long max);

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Decoder<T> {
  static ReadResult<T> decode(const Node& node) {
    std::string type_name = std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      auto value = decode_signed(node, type_name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!value) return std::unexpected(value.error());
      return static_cast<T>(*value);
    } else {
      auto value = decode_unsigned(node, type_name, std::numeric_limits<T>::max());
      if (!value) return std::unexpected(value.error());
      return static_cast<T>(*value);
    }
  }
};

/// JSON null reads as nothing; anything else must be a `T`.
template <typename T>
struct Decoder<std::optional<T>> {
  static ReadResult<std::optional<T>> decode(const Node& node) {
    if (node.kind == NodeKind::null) return std::optional<T>();
    auto value = Decoder<T>::decode(node);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

/// A JSON array, element by element in order; the first failing element ends the reading.
template <typename T>
struct Decoder<std::vector<T>> {
  static ReadResult<std::vector<T>> decode(const Node& node) {
    if (node.kind != NodeKind::array) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> values;
    values.reserve(node.elements.size());
    for (const Node& element : node.elements) {
      auto value = Decoder<T>::decode(element);
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
    return values;
  }
};

/// A JSON object as a map; a repeated key keeps the later value, as a map insertion would.
template <typename T>
struct Decoder<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> decode(const Node& node) {
    if (node.kind != NodeKind::object) return std::unexpected(invalid_type(node, "a map"));
    std::map<std::string, T> values;
    for (const Member& member : node.members) {
      auto value = Decoder<T>::decode(member.value);
      if (!value) return std::unexpected(value.error());
      values.insert_or_assign(member.key, std::move(*value));
    }
    return values;
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

/// What a record does with keys it does not declare.
enum class UnknownKeys { reject, ignore };

/// One declared key of a record: its name, whether it must be present, and how its value is
/// stored into the record. A key that is not required keeps the record's initial value (its
/// default) when missing.
template <typename Record>
struct FieldSpec {
  std::string_view name;
  bool required = true;
  std::function<ReadStatus(const Node&, Record&)> read;
};

/// The keys of one record type, in declaration order (the order that "unknown field" lists
/// and the order in which "missing field" is looked for).
template <typename Record>
struct RecordSchema {
  /// What type errors call the record, e.g. "struct LockedToolDownload".
  std::string_view expecting;
  std::vector<FieldSpec<Record>> fields;
  UnknownKeys unknown_keys = UnknownKeys::reject;
};

/// A required key stored into `member` through `Decoder<Value>`.
template <typename Record, typename Value>
FieldSpec<Record> required_field(std::string_view name, Value Record::*member) {
  return FieldSpec<Record>{name, true, [member](const Node& node, Record& record) -> ReadStatus {
                             auto value = Decoder<Value>::decode(node);
                             if (!value) return std::unexpected(value.error());
                             record.*member = std::move(*value);
                             return {};
                           }};
}

/// An optional key stored into `member`; when missing, `member` keeps its default.
template <typename Record, typename Value>
FieldSpec<Record> defaulted_field(std::string_view name, Value Record::*member) {
  FieldSpec<Record> item = required_field(name, member);
  item.required = false;
  return item;
}

/// The key names of a schema in declaration order.
template <typename Record>
std::vector<std::string_view> field_names(const RecordSchema<Record>& schema) {
  std::vector<std::string_view> names;
  for (const auto& field : schema.fields) names.push_back(field.name);
  return names;
}

/// Reads the members of `object` (already known to be an object) into `record` by `schema`.
/// Members are taken in document order; `skipped_key` (an enclosing tag) is passed over.
template <typename Record>
ReadStatus read_record_members(const Node& object, const RecordSchema<Record>& schema, Record& record,
                               std::string_view skipped_key = {}) {
  std::vector<bool> seen(schema.fields.size(), false);
  for (const Member& member : object.members) {
    if (!skipped_key.empty() && member.key == skipped_key) continue;
    std::size_t index = 0;
    while (index < schema.fields.size() && schema.fields[index].name != member.key) ++index;
    if (index == schema.fields.size()) {
      if (schema.unknown_keys == UnknownKeys::ignore) continue;
      return std::unexpected(unknown_field(member, field_names(schema)));
    }
    if (seen[index]) return std::unexpected(duplicate_field(member));
    seen[index] = true;
    if (auto status = schema.fields[index].read(member.value, record); !status) return status;
  }
  for (std::size_t index = 0; index < schema.fields.size(); ++index) {
    if (schema.fields[index].required && !seen[index]) {
      return std::unexpected(missing_field(object, schema.fields[index].name));
    }
  }
  return {};
}

/// Reads `node` as a record: it must be an object, read by `schema` into a default-constructed
/// `Record` (whose member initializers are the defaults of optional keys).
template <typename Record>
ReadResult<Record> read_record(const Node& node, const RecordSchema<Record>& schema) {
  if (node.kind != NodeKind::object) return std::unexpected(invalid_type(node, schema.expecting));
  Record record{};
  if (auto status = read_record_members(node, schema, record); !status) return std::unexpected(status.error());
  return record;
}

// ---------------------------------------------------------------------------------------------
// Enumerations and tagged records.

/// One accepted spelling of an enumeration value.
template <typename Enum>
struct EnumSpelling {
  Enum value;
  std::string_view name;
};

/// Finds `text` among `names`; the index, or nothing.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view text);

/// The variant name of an enumeration value written as a string, or as an object whose only
/// key is the name and whose value is null. Returns the name and where it stands.
ReadResult<std::pair<std::string, Position>> read_unit_variant_name(const Node& node, std::string_view expecting);

/// Reads an enumeration value by its exact spelling (case-sensitive); any other text is an
/// "unknown variant" error listing the spellings in table order.
template <typename Enum>
ReadResult<Enum> read_enum(const Node& node, std::string_view expecting,
                           std::span<const EnumSpelling<Enum>> spellings) {
  auto name = read_unit_variant_name(node, expecting);
  if (!name) return std::unexpected(name.error());
  std::vector<std::string_view> names;
  for (const auto& spelling : spellings) {
    if (spelling.name == name->first) return spelling.value;
    names.push_back(spelling.name);
  }
  return std::unexpected(unknown_variant(name->first, name->second, names));
}

/// The spelling of an enumeration value (the caller's table must hold every value).
template <typename Enum>
std::string_view enum_name(Enum value, std::span<const EnumSpelling<Enum>> spellings) {
  for (const auto& spelling : spellings) {
    if (spelling.value == value) return spelling.name;
  }
  return {};
}

/// Reads the tag of an internally tagged object: the object must hold `tag_key` exactly once,
/// with a string naming one of `variant_names`. Returns the index of that name. The tag may
/// stand anywhere among the keys; the caller reads the other keys with the variant's schema
/// (passing `tag_key` as the skipped key).
ReadResult<std::size_t> read_tag(const Node& node, std::string_view tag_key, std::string_view expecting,
                                 std::span<const std::string_view> variant_names);

}  // namespace kiv::json
