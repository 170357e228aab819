#pragma once

// The keys of the configuration's single-table sections, one table per section: each key's
// type, the value the parser assumes when the key is left out, and the text the editor starts
// an empty input with. The two defaults differ on purpose: `[browser].debug_port` reads as 0
// (no browser debugging) but the editor proposes the usual port, and `[sandbox].image` has
// no default for the parser (it is required) while the editor offers a start value.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace kiv {

/// The TOML type a key must hold.
enum class SchemaType { String, Boolean, Integer, StringList };

/// One key of a section.
struct SchemaKey {
  std::string_view key;
  SchemaType type = SchemaType::String;
  /// The value the parser takes when the key is left out, as TOML text; empty when it has
  /// none (the key is required, or stays unset).
  std::string_view parser_default;
  /// The start text of the editor's input when the file does not set the key (display text:
  /// lists as elements joined by ", "); empty for none.
  std::string_view editor_start;
  /// The parser refuses a file without the key.
  bool required = false;
  /// The editor offers the key as a field; keys without a field are shown and kept only.
  bool editable = true;
  /// For strings that take one of a fixed set of values: the values, in the editor's order.
  std::span<const std::string_view> options = {};
  /// Inclusive bounds of an integer.
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
};

/// One single-table section and its keys in the editor's order.
struct SchemaSection {
  std::string_view key;
  std::span<const SchemaKey> keys;
};

/// The eight single-table sections: sandbox, browser, auth_proxy, host_ui, clipboard,
/// desktop_passthrough, psp, update.
std::span<const SchemaSection> config_schema();

/// The section named `key` (exact match); nothing for an array section or an unknown key.
const SchemaSection* find_schema_section(std::string_view key);

/// Whether `key` is one of the array sections: tool, mount, secret and agent_mount, the
/// top-level keys whose value is a list of entries (tables, or arrays in the positional form).
/// Layering appends an overlay's entries after the global file's instead of replacing them.
bool is_array_section(std::string_view key);

}  // namespace kiv
