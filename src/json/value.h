#pragma once

// Generic JSON values and the text writers, on nlohmann-json: `OrderedValue` keeps keys in
// insertion order (records written in declaration order), `Value` keeps them in ascending byte
// order (objects built as generic values).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record_reader.h"
#include "util/error.h"

namespace kiv::json {

/// An object keeps its keys in ascending byte order.
using Value = nlohmann::json;
/// An object keeps its keys in the order they were inserted.
using OrderedValue = nlohmann::ordered_json;

/// The pretty form: every array element and object member on its own line, two spaces per
/// level, ": " between key and value, "[]" and "{}" for empty containers; no final newline.
/// Non-ASCII text is written as UTF-8; invalid UTF-8 is replaced by U+FFFD rather than failing.
std::string write_pretty(const Value& value);
std::string write_pretty(const OrderedValue& value);

/// The compact form: no white space at all.
std::string write_compact(const Value& value);
std::string write_compact(const OrderedValue& value);

/// Reads `text` leniently as a generic value (a repeated key keeps its last value; no record
/// rules). The error's text names the fault and its place.
Result<Value> parse_lenient(std::string_view text);

/// A parsed node as a generic value (a repeated key keeps its last value).
Value to_value(const Node& node);

/// Any JSON value, kept whole (for fields whose content is passed through).
template <>
struct Decoder<Value> {
  static ReadResult<Value> decode(const Node& node) { return to_value(node); }
};

}  // namespace kiv::json
