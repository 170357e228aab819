#pragma once

// The nested arrays of a tool entry (`directory` and `secret`) as the one-line text the tool
// form edits: entries separated by ";", parts by ",", each part key=value or
// map.entry=value, values in TOML notation. Written by `collect_nested_entry_keys`, read back
// by `parse_nested_entries` into a new tool and by `edit_nested_entries` into a document.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tomldoc/document.h"
#include "util/error.h"

namespace kiv::editor {

/// The keys of a nested entry that are written first, in this order, and the keys whose
/// inline tables are written as map parts first.
struct NestedEntryKeys {
  std::span<const std::string_view> known;
  std::span<const std::string_view> maps;
};

/// The keys of a tool's `directory` entries.
NestedEntryKeys directory_entry_keys();
/// The keys of a tool's `secret` entries.
NestedEntryKeys secret_entry_keys();
/// The keys for the nested array `array_key` ("directory" or "secret"; nothing known for
/// anything else).
NestedEntryKeys nested_entry_keys(std::string_view array_key);

/// One text per table of `item` when it is an array of tables, in order; nothing for a
/// missing item or any other kind.
std::vector<std::string> collect_nested_entry_keys(const std::optional<tomldoc::Item>& item, NestedEntryKeys keys);

/// One nested entry as text: the known keys holding plain values, then the other plain
/// values, then the map keys' inline-table entries, then the other inline tables' entries as
/// dotted parts; joined by ", ". Sub-tables and arrays of tables are not written.
std::string summarize_nested_entries(const tomldoc::Item& table, NestedEntryKeys keys);

/// Reads the text `text` back into `tool`'s key `array_key`: blank removes the key; otherwise
/// the key becomes an array of one table per non-empty ";"-part (keeping its place in the
/// table when it existed). A failure leaves `tool` unchanged; its message is the parser's
/// ("expected key=value pair, got '…'", "command must be a TOML string array…").
Result<void> parse_nested_entries(tomldoc::Item& tool, std::string_view array_key, std::string_view text);

/// Writes the text `text` of the nested array `array_key` into the tool table at `tool` of
/// `document`, changing only what the text changes. Tables whose text is unchanged are left
/// alone (the most of them that keeps their order); the others are paired with the changed
/// entries by position and rewritten key by key, where a key whose text is unchanged keeps its
/// line and comments and sub-tables stay; tables left over are removed and entries left over
/// are appended after the array's last table. Where the key holds no array of tables, it is
/// written or removed as `parse_nested_entries` does. A failure changes nothing; its message
/// is the parser's.
Result<void> edit_nested_entries(tomldoc::Document& document, const tomldoc::Path& tool, std::string_view array_key,
                                 std::string_view text);

/// One trimmed, non-empty value text as a TOML value: a quoted TOML string, true, false, a
/// decimal 64-bit integer or float (inf and nan included), any other text that reads as a TOML
/// value (an array, an inline table, a date-time, a number in another spelling) as written,
/// else the text as a string.
tomldoc::Value parse_value_text(std::string_view text);

}  // namespace kiv::editor
