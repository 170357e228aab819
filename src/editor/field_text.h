#pragma once

// The small text formats some fields of the entry forms use: a TOML string array, key=value
// lists, and the splitter that respects quotes and brackets. Shared by the forms and by the
// nested entries of a tool.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tomldoc/document.h"
#include "util/error.h"

namespace kiv::editor {

/// The parts of `text` between `separator`s that stand outside quotes (double with
/// backslash escapes, single without), brackets and braces; one part more than there are
/// separating characters. An unclosed quote takes the rest of the text.
std::vector<std::string_view> split_top_level(std::string_view text, char separator);

/// The ","-separated key=value pairs of `text`, each side trimmed; blank parts are skipped.
/// Fails with "expected key=value pair, got '…'" for a part without "=", and "expected
/// non-empty key=value pair, got '…'" when a side is empty.
Result<std::vector<std::pair<std::string, std::string>>> parse_key_value_pairs(std::string_view text);

/// `text` read as a TOML array of strings (an empty array included). Fails with "command must
/// be a TOML string array: {reader's report}", "command must be a TOML string array" or
/// "command must contain only strings".
Result<tomldoc::Value> parse_argv_array(std::string_view text);

/// An inline table as "key=value, …": strings without quotes, other values in TOML.
std::string format_inline_map_text(const tomldoc::Value& inline_table);

}  // namespace kiv::editor
