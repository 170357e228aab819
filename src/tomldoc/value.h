#pragma once

// One TOML value as it is written in a document. A value read from a file keeps its source
// spelling (a scalar its exact text, an array or inline table the spacing and comments between
// its parts), so rendering it gives back those bytes; a value built here is spelt in the
// canonical form: strings in double quotes with every control character escaped, arrays and
// inline tables on one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::tomldoc {

/// What a value holds; the four date-time kinds are TOML's, kept as their text.
enum class ValueKind {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  InlineTable,
};

struct ArrayElement;
struct InlineEntry;

/// A TOML value with its spelling. Build new values with the named constructors below; the
/// parser fills the fields of values read from a document. Fields: `text` is the spelling of
/// a scalar (the source of truth for its rendering); the decoded field matching `kind` holds
/// its meaning; arrays and inline tables hold their parts and render from them.
struct Value {
  ValueKind kind = ValueKind::String;
  std::string text;  ///< scalar spelling, e.g. `"a\tb"`, `0x1F`, `1979-05-27`
  std::string string_value;    ///< String: the decoded characters
  std::int64_t integer_value = 0;  ///< Integer
  double float_value = 0;      ///< Float
  bool bool_value = false;     ///< Boolean
  std::vector<ArrayElement> elements;  ///< Array: the elements in order
  bool trailing_comma = false;         ///< Array: a comma follows the last element
  std::vector<InlineEntry> entries;    ///< InlineTable: the entries in order
  std::string closing;  ///< Array/InlineTable: spacing and comments before the closing bracket

  /// A string value written as a basic string: '"' and '\\' escaped, control characters
  /// (U+0000 to U+001F and U+007F) as \b, \t, \n, \f, \r or \uXXXX, never raw; bytes that are
  /// not UTF-8 become U+FFFD, since a TOML document holds only UTF-8.
  static Value string(std::string_view text);
  /// An integer in decimal.
  static Value integer(std::int64_t number);
  /// A float in its shortest spelling that reads back as the same number, with ".0" added to
  /// a whole number; infinities and NaN as "inf", "-inf" and "nan".
  static Value floating(double number);
  /// "true" or "false".
  static Value boolean(bool flag);
  /// An array on one line: "[" elements joined by ", " "]".
  static Value array(std::vector<Value> elements);
  /// An array of strings on one line.
  static Value string_array(const std::vector<std::string>& strings);
  /// An inline table on one line: "{ k = v, … }", or "{}" when empty. Keys are written bare
  /// when they can be, else quoted.
  static Value inline_table(std::vector<std::pair<std::string, Value>> entries);

  /// The TOML text of the value: the source spelling where nothing changed.
  std::string render() const;

  bool is_string() const { return kind == ValueKind::String; }
  bool is_array() const { return kind == ValueKind::Array; }
  bool is_inline_table() const { return kind == ValueKind::InlineTable; }
};

/// An array element with the spacing, line breaks and comments around it (before the comma).
struct ArrayElement {
  std::string before;
  Value value;
  std::string after;
};

/// An inline table entry: `before` key `between` value `after`, where `key` holds the decoded
/// parts of a possibly dotted key and `key_text` their spelling.
struct InlineEntry {
  std::string before;
  std::vector<std::string> key;
  std::string key_text;
  std::string between;
  Value value;
  std::string after;
};

/// `key` as a TOML key: bare when it is made only of ASCII letters, digits, '-' and '_' (and
/// is not empty), else a basic string with the escapes of `Value::string`.
std::string render_key(std::string_view key);

/// The parts of a dotted key, each as `render_key` writes it, joined by ".".
std::string render_dotted_key(const std::vector<std::string>& parts);

}  // namespace kiv::tomldoc
