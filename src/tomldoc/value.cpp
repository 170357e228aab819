/*
 * Builds TOML values from C++ data and renders values and keys as TOML text. The scalar factories
 * fill both the typed field and text, and render() returns that text unchanged; arrays and inline
 * tables leave text empty and are rendered recursively from their parts, with the blanks stored
 * around each. render() supplies brackets and commas itself, so the stored parts must not contain
 * them.
 */
#include "tomldoc/value.h"

#include <cmath>

#include <fmt/format.h>

#include "util/text.h"

namespace kiv::tomldoc {

namespace {

std::string basic_string_text(std::string_view raw) {
  const std::string text = to_utf8_lossy(raw);
  std::string out = "\"";
  for (char c : text) {
    // The unsigned copy matters where char is signed: UTF-8 bytes from 0x80 up would be negative
    // and pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool is_bare_key(std::string_view key) {
  // An empty key cannot be written bare, so render_key() gives it as two quotes.
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Value Value::string(std::string_view text) {
  Value value;
  value.kind = ValueKind::String;
  value.string_value = to_utf8_lossy(text);
  // Built from the converted string, so the text and string_value describe the same content even
  // if the input was not valid UTF-8.
  value.text = basic_string_text(value.string_value);
  return value;
}

Value Value::integer(std::int64_t number) {
  Value value;
  value.kind = ValueKind::Integer;
  value.integer_value = number;
  value.text = fmt::format("{}", number);
  return value;
}

Value Value::floating(double number) {
  Value value;
  value.kind = ValueKind::Float;
  value.float_value = number;
  if (std::isnan(number)) {
    value.text = "nan";
  } else if (std::isinf(number)) {
    value.text = number < 0 ? "-inf" : "inf";
  } else {
    value.text = fmt::format("{}", number);
    // A whole number such as 3.0 is formatted as "3" and would read back as an integer. Text with
    // an exponent, such as 1e+30, is already a float and stays as it is.
    if (value.text.find_first_of(".eE") == std::string::npos) value.text += ".0";
  }
  return value;
}

Value Value::boolean(bool flag) {
  Value value;
  value.kind = ValueKind::Boolean;
  value.bool_value = flag;
  value.text = flag ? "true" : "false";
  return value;
}

Value Value::array(std::vector<Value> elements) {
  Value value;
  value.kind = ValueKind::Array;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The blank goes before each element but the first, giving "[1, 2]" once render() adds the
    // comma.
    value.elements.push_back(ArrayElement{i == 0 ? "" : " ", std::move(elements[i]), ""});
  }
  return value;
}

Value Value::string_array(const std::vector<std::string>& strings) {
  std::vector<Value> elements;
  elements.reserve(strings.size());
  for (const std::string& text : strings) elements.push_back(Value::string(text));
  return array(std::move(elements));
}

Value Value::inline_table(std::vector<std::pair<std::string, Value>> entries) {
  Value value;
  value.kind = ValueKind::InlineTable;
  for (auto& [key, entry_value] : entries) {
    value.entries.push_back(InlineEntry{" ", {key}, render_key(key), " = ", std::move(entry_value), ""});
  }
  // Only the last entry gets a blank after it, so one entry renders as "{ a = 1 }" and an empty
  // table as "{}".
  if (!value.entries.empty()) value.entries.back().after = " ";
  return value;
}

std::string Value::render() const {
  if (kind == ValueKind::Array) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += ',';
      out += elements[i].before;
      out += elements[i].value.render();
      out += elements[i].after;
    }
    // The emptiness test avoids "[,]" when the flag is set but no elements are present.
    if (trailing_comma && !elements.empty()) out += ',';
    out += closing;
    out += ']';
    return out;
  }
  if (kind == ValueKind::InlineTable) {
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      const InlineEntry& entry = entries[i];
      out += entry.before;
      out += entry.key_text;
      out += entry.between;
      out += entry.value.render();
      out += entry.after;
    }
    out += closing;
    out += '}';
    return out;
  }
  return text;
}

std::string render_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : basic_string_text(key); }

// Parts are quoted one by one, so a dot inside a part does not split it: {"a", "b.c"} gives
// a."b.c".
std::string render_dotted_key(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += render_key(parts[i]);
  }
  return out;
}

}  // namespace kiv::tomldoc
