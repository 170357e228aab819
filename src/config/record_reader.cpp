/*
 * Reads plain TOML values into C++ types and words the errors for values that do not fit. The
 * schema templates in the header call these readers for single values; an error starts with an
 * empty key path, and the templates put keys in front as it travels outward. Dates and times are
 * accepted as strings, so they are rebuilt as text from their parsed parts. The source texts are
 * consulted just to tell a zero offset written as "Z" from one written in digits.
 */
#include "config/record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kiv {

namespace {

/// Decodes one UTF-8 sequence at `text[index]`; invalid bytes come back as themselves with
/// length 1 (the TOML reader only hands out valid UTF-8, so this is belt and braces).
/// The code-point column `column` (1-based) of line `line` in `text`, as a byte offset.
std::optional<std::size_t> byte_offset_of(std::string_view text, std::uint32_t line, std::uint32_t column) {
  std::size_t offset = 0;
  for (std::uint32_t current = 1; current < line; ++current) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return std::nullopt;
    ++offset;
  }
  for (std::uint32_t current = 1; current < column; ++current) {
    // Stopping at the line break keeps a column beyond the line's end from running on into the
    // next line.
    if (offset >= text.size() || text[offset] == '\n') return std::nullopt;
    offset += decode_utf8_at(text, offset).second;
  }
  if (offset >= text.size()) return std::nullopt;
  return offset;
}

/// Whether the zero offset of a date-time node was written as digits ("+00:00") rather than
/// as "Z": its last character is then a digit.
bool zero_offset_written_as_digits(const toml::node& node, const SourceTexts& sources) {
  const toml::source_region& region = node.source();
  // The end column lies just past the node, so 1 is subtracted below, and an end under 2 would
  // leave no valid column. Every case that cannot be settled answers false, which leads to "Z".
  if (!region.path || region.end.line != region.begin.line || region.end.column < 2) return false;
  auto found = sources.find(*region.path);
  if (found == sources.end()) return false;
  auto offset = byte_offset_of(found->second, region.end.line, region.end.column - 1);
  if (!offset) return false;
  const char last = found->second[*offset];
  return last >= '0' && last <= '9';
}

std::string date_text(const toml::date& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string time_text(const toml::time& time) {
  std::string text = fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
  if (time.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 1500 ns
    // becomes "000001500" and then "0000015". The non-zero test above ensures a digit remains.
    std::string fraction = fmt::format("{:09}", time.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

std::string offset_text(const toml::time_offset& offset, bool zero_as_digits) {
  if (offset.minutes == 0 && !zero_as_digits) return "Z";
  const int minutes = offset.minutes;
  // The sign is written once, from the total: -90 gives "-01:30". For -30 the hour part is 0 and
  // could not carry the sign itself.
  const int magnitude = std::abs(minutes);
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace

std::string ReaderError::display() const {
  std::string text = message + "\n";
  if (key_path.empty()) return text;
  text += "in `";
  for (std::size_t index = 0; index < key_path.size(); ++index) {
    if (index != 0) text += '.';
    text += key_path[index];
  }
  return text + "`\n";
}

std::string date_time_text(const toml::node& node, const SourceTexts& sources) {
  if (const auto* date = node.as_date()) return date_text(date->get());
  if (const auto* time = node.as_time()) return time_text(time->get());
  if (const auto* date_time = node.as_date_time()) {
    const toml::date_time& value = date_time->get();
    std::string text = date_text(value.date) + "T" + time_text(value.time);
    // A date-time without an offset is a local one and gets no suffix.
    if (value.offset) text += offset_text(*value.offset, zero_offset_written_as_digits(node, sources));
    return text;
  }
  return {};
}

std::string float_for_message(double value) {
  // NaN and infinities are dealt with first because their text has no exponent to split at.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out positionally.
  char buffer[64];
  // The shortest scientific form of a double needs at most 24 characters, so the buffer suffices
  // and the error can be ignored.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)error;
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = scientific.front() == '-';
  // The sign is set aside so that the length of digits counts digits alone, which the placement of
  // the point relies on.
  if (negative) scientific.remove_prefix(1);
  const std::size_t exponent_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, exponent_at)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(scientific.substr(exponent_at + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The decimal point stands after `point` digits of `digits`.
  const long point = static_cast<long>(exponent) + 1;
  std::string text = negative ? "-" : "";
  // 0.00025 arrives as "2.5e-04": digits "25", point -3, hence "0.", three zeros and "25".
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 arrives as "1.5e+03": digits "15", point 4, hence two zeros and ".0". Zero has digits
    // "0" and point 1, giving "0.0".
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

std::string describe_value(const toml::node& node, const SourceTexts& sources) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + quoted_for_message(node.as_string()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    // Dates and times are named as strings here to agree with read_text, which accepts them as
    // such.
    case toml::node_type::date_time: return "string " + quoted_for_message(date_time_text(node, sources));
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_for_message(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::none: break;
  }
  return "unit value";
}

ReaderError invalid_type(const toml::node& node, std::string_view expected, const SourceTexts& sources) {
  return ReaderError{fmt::format("invalid type: {}, expected {}", describe_value(node, sources), expected), {}};
}

ReaderError invalid_length(std::size_t given, std::string_view expected) {
  return ReaderError{fmt::format("invalid length {}, expected {}", given, expected), {}};
}

ReaderError missing_field(std::string_view key) { return ReaderError{fmt::format("missing field `{}`", key), {}}; }

ReadResult<std::string> read_text(const toml::node& node, const SourceTexts& sources) {
  if (const auto* text = node.as_string()) return text->get();
  if (node.is_date() || node.is_time() || node.is_date_time()) return date_time_text(node, sources);
  return std::unexpected(invalid_type(node, "a string", sources));
}

ReadResult<bool> read_boolean(const toml::node& node, const SourceTexts& sources) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return std::unexpected(invalid_type(node, "a boolean", sources));
}

ReadResult<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t maximum, std::string_view expected,
                                        const SourceTexts& sources) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(node, expected, sources));
  const std::int64_t value = integer->get();
  // The sign is tested before the cast, as -1 would turn into the largest 64-bit value and pass
  // when maximum is that large. With a maximum of 65535, 65536 is refused.
  if (value < 0 || static_cast<std::uint64_t>(value) > maximum) {
    return std::unexpected(ReaderError{fmt::format("invalid value: integer `{}`, expected {}", value, expected), {}});
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace kiv
