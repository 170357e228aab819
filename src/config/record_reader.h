#pragma once

// The one mechanism that reads TOML value trees into the configuration's records. A record
// type declares its keys once (name, value type, whether it may be absent) in a
// `RecordSchema`; reading, the positional array form and every error text follow from that
// declaration, so all record types behave and fail alike.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/toml_library.h"

#include "util/display_text.h"

namespace kiv {

/// A failure of reading a value tree into records: the message and the table keys under
/// which the failing value stands, outermost first (empty when the root table itself fails).
struct ReaderError {
  std::string message;
  std::vector<std::string> key_path;

  /// The message and a line break; then, when the key path is not empty, "in `a.b`" and a
  /// line break.
  std::string display() const;

  bool operator==(const ReaderError&) const = default;
};

template <typename T>
using ReadResult = std::expected<T, ReaderError>;

/// The original document texts, keyed by the source path that was given to the TOML parser.
/// The value tree keeps a zero UTC offset only as a number, so whether a date-time was written
/// with "Z" or "+00:00" is recovered from the text; without it a zero offset reads as "Z".
using SourceTexts = std::map<std::string, std::string_view, std::less<>>;

/// The TOML text form of a date, time or date-time node (RFC 3339 layout, fraction trimmed of
/// trailing zeros). Other nodes give an empty text.
std::string date_time_text(const toml::node& node, const SourceTexts& sources);

/// The shortest decimal form of `value` that reads back as the same double, written without
/// an exponent; ".0" is added to a finite value that has no decimal point. NaN is "NaN",
/// infinities "inf" and "-inf".
std::string float_for_message(double value);

/// How an unexpected value is named in "invalid type" messages, e.g. "integer `5`", "map".
std::string describe_value(const toml::node& node, const SourceTexts& sources);

/// "invalid type: {description}, expected {expected}" with an empty key path.
ReaderError invalid_type(const toml::node& node, std::string_view expected, const SourceTexts& sources);

/// A string, or a date-time taken as its text form.
ReadResult<std::string> read_text(const toml::node& node, const SourceTexts& sources);

/// A TOML boolean.
ReadResult<bool> read_boolean(const toml::node& node, const SourceTexts& sources);

/// A TOML integer between 0 and `maximum`; `expected` names the type in errors ("u16").
ReadResult<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t maximum, std::string_view expected,
                                        const SourceTexts& sources);

/// How a record treats a key that is not given.
enum class Presence {
  required,             ///< "missing field" in a table; too short in an array
  defaulted,            ///< keeps the record's default in either form
  optional,             ///< stays unset in either form
  optional_when_named,  ///< stays unset in a table, but an array must give it
};

/// One key of a record: its name, its presence rule and how its value is stored.
template <typename Record>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  /// Reads `node` into the record's member; the error carries the path below this key.
  std::function<std::optional<ReaderError>(const toml::node& node, Record& record, const SourceTexts& sources)> read;
};

/// The declaration of a record type: its name and its keys in declaration order, which is
/// also the element order of the positional form.
template <typename Record>
struct RecordSchema {
  std::string_view name;
  std::vector<FieldSpec<Record>> fields;

  /// "struct {name}", the expected part of type errors.
  std::string expecting_text() const { return "struct " + std::string(name); }
  /// "struct {name} with {N} elements", the expected part of a too short positional form.
  std::string length_text() const;
};

/// The schema of `Record`; specialised once per record type.
template <typename Record>
const RecordSchema<Record>& record_schema();

/// "invalid length {given}, expected {expected}".
ReaderError invalid_length(std::size_t given, std::string_view expected);

/// "missing field `{key}`".
ReaderError missing_field(std::string_view key);

/// Reads a value of type T. The primary template reads a record by its schema; the
/// specialisations below read the plain value types.
template <typename T>
struct ValueReader {
  static ReadResult<T> read(const toml::node& node, const SourceTexts& sources);
};

template <>
struct ValueReader<std::string> {
  static ReadResult<std::string> read(const toml::node& node, const SourceTexts& sources) {
    return read_text(node, sources);
  }
};

template <>
struct ValueReader<bool> {
  static ReadResult<bool> read(const toml::node& node, const SourceTexts& sources) {
    return read_boolean(node, sources);
  }
};

/// The name of an unsigned integer type in errors.
template <typename T>
constexpr std::string_view unsigned_type_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

/// Reads an unsigned integer of type T, named `expected` in errors.
template <typename T>
ReadResult<T> read_unsigned_as(const toml::node& node, std::string_view expected, const SourceTexts& sources) {
  auto value = read_unsigned(node, std::numeric_limits<T>::max(), expected, sources);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<T>(*value);
}

template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct ValueReader<T> {
  static ReadResult<T> read(const toml::node& node, const SourceTexts& sources) {
    return read_unsigned_as<T>(node, unsigned_type_name<T>(), sources);
  }
};

template <typename T>
struct ValueReader<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const toml::node& node, const SourceTexts& sources) {
    auto value = ValueReader<T>::read(node, sources);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};

/// A sequence: each element read in order; an element's error keeps its own path and gets
/// no index, so the sequence's key becomes the innermost key of the path.
template <typename T>
struct ValueReader<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const toml::node& node, const SourceTexts& sources) {
    const toml::array* array = node.as_array();
    if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence", sources));
    std::vector<T> elements;
    elements.reserve(array->size());
    for (const toml::node& element : *array) {
      auto value = ValueReader<T>::read(element, sources);
      if (!value) return std::unexpected(std::move(value.error()));
      elements.push_back(std::move(*value));
    }
    return elements;
  }
};

/// A map from key text to value: each value read under its own key, in byte order of keys.
template <typename T>
struct ValueReader<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const toml::node& node, const SourceTexts& sources) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(node, "a map", sources));
    std::map<std::string, T> entries;
    for (auto&& [key, value_node] : *table) {
      auto value = ValueReader<T>::read(value_node, sources);
      if (!value) {
        value.error().key_path.insert(value.error().key_path.begin(), std::string(key.str()));
        return std::unexpected(std::move(value.error()));
      }
      entries.emplace(std::string(key.str()), std::move(*value));
    }
    return entries;
  }
};

/// A key of `Record` whose value is read as the member's type.
template <typename Record, typename T>
FieldSpec<Record> field(std::string_view key, T Record::*member, Presence presence) {
  return FieldSpec<Record>{
      key, presence,
      [member](const toml::node& node, Record& record, const SourceTexts& sources) -> std::optional<ReaderError> {
        auto value = ValueReader<T>::read(node, sources);
        if (!value) return std::move(value.error());
        record.*member = std::move(*value);
        return std::nullopt;
      }};
}

/// A key holding an unsigned integer that errors name `expected` rather than by its width
/// (a byte count is named "usize").
template <typename Record, typename T>
requires std::is_unsigned_v<T> FieldSpec<Record> unsigned_field(std::string_view key, T Record::*member,
                                                                Presence presence, std::string_view expected) {
  return FieldSpec<Record>{key, presence,
                           [member, expected](const toml::node& node, Record& record,
                                              const SourceTexts& sources) -> std::optional<ReaderError> {
                             auto value = read_unsigned_as<T>(node, expected, sources);
                             if (!value) return std::move(value.error());
                             record.*member = *value;
                             return std::nullopt;
                           }};
}

template <typename Record>
std::string RecordSchema<Record>::length_text() const {
  return "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
}

/// Table form: present keys in the table's (byte) order, unknown keys skipped with their whole
/// value; then absent required keys in declaration order.
template <typename Record>
ReadResult<Record> read_record_table(const toml::table& table, const RecordSchema<Record>& schema,
                                     const SourceTexts& sources) {
  Record record{};
  std::vector<bool> present(schema.fields.size(), false);
  for (auto&& [key, value] : table) {
    for (std::size_t index = 0; index < schema.fields.size(); ++index) {
      if (schema.fields[index].key != key.str()) continue;
      if (auto error = schema.fields[index].read(value, record, sources)) {
        error->key_path.insert(error->key_path.begin(), std::string(key.str()));
        return std::unexpected(std::move(*error));
      }
      present[index] = true;
      break;
    }
  }
  for (std::size_t index = 0; index < schema.fields.size(); ++index) {
    if (!present[index] && schema.fields[index].presence == Presence::required) {
      return std::unexpected(missing_field(schema.fields[index].key));
    }
  }
  return record;
}

/// Positional form: elements are the keys in declaration order and add nothing to the path.
/// Elements are read before the length is judged, as a too long array is noticed only after
/// the record's own keys have been read.
template <typename Record>
ReadResult<Record> read_record_array(const toml::array& array, const RecordSchema<Record>& schema,
                                     const SourceTexts& sources) {
  Record record{};
  const std::size_t given = array.size();
  for (std::size_t index = 0; index < schema.fields.size(); ++index) {
    const FieldSpec<Record>& item = schema.fields[index];
    if (index < given) {
      if (auto error = item.read(*array.get(index), record, sources)) return std::unexpected(std::move(*error));
      continue;
    }
    if (item.presence == Presence::required || item.presence == Presence::optional_when_named) {
      return std::unexpected(invalid_length(given, schema.length_text()));
    }
  }
  if (given > schema.fields.size()) return std::unexpected(invalid_length(given, "fewer elements in array"));
  return record;
}

/// Reads a record from a table, from an array (positional form), or fails with the type
/// error that names the record.
template <typename Record>
ReadResult<Record> read_record(const toml::node& node, const SourceTexts& sources) {
  const RecordSchema<Record>& schema = record_schema<Record>();
  if (const toml::table* table = node.as_table()) return read_record_table(*table, schema, sources);
  if (const toml::array* array = node.as_array()) return read_record_array(*array, schema, sources);
  return std::unexpected(invalid_type(node, schema.expecting_text(), sources));
}

template <typename T>
ReadResult<T> ValueReader<T>::read(const toml::node& node, const SourceTexts& sources) {
  return read_record<T>(node, sources);
}

}  // namespace kiv
