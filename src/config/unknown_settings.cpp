/*
 * Compares the names in a parsed configuration file with the known schema and words a message for
 * each one that is unknown. A top-level name is a single section, an array section or neither; the
 * first two have their keys checked, the last is reported itself. The check goes one level below a
 * section, so tables nested deeper are not searched. Messages are finished text by the time they
 * are collected, and duplicates are found by comparing that text.
 */
#include "config/unknown_settings.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/config_schema.h"
#include "config/parse.h"
#include "util/display_text.h"
#include "util/nearest_word.h"

namespace kiv {

namespace {

std::vector<std::string_view> section_names() {
  std::vector<std::string_view> names;
  for (const SchemaSection& section : config_schema()) names.push_back(section.key);
  // This list serves suggestions only; `is_array_section` decides what is accepted. An array
  // section known there but absent from these names would be accepted yet never offered as the
  // nearest name.
  for (std::string_view array : {"mount", "agent_mount", "tool", "secret"}) names.push_back(array);
  return names;
}

std::vector<std::string_view> single_section_keys(const SchemaSection& section) {
  std::vector<std::string_view> keys;
  for (const SchemaKey& key : section.keys) keys.push_back(key.key);
  return keys;
}

std::string unknown_message(std::string_view what, const std::string& name, const std::optional<std::string>& nearest,
                            const std::filesystem::path& path) {
  // Both `name` and `nearest` arrive escaped and framed, so they are inserted unchanged; only the
  // path is escaped here.
  const std::string near = nearest ? fmt::format(" (nearest known: {})", *nearest) : "";
  return fmt::format("unknown {} {} in {}{}; kiv ignores it", what, name, escaped_path(path), near);
}

/// The keys of `table` that are not in `known`, each named as `prefix` followed by the key.
void add_unknown_keys(const toml::table& table, const std::vector<std::string_view>& known, std::string_view prefix,
                      const std::filesystem::path& path, std::vector<std::string>& out) {
  for (const auto& [key, value] : table) {
    (void)value;
    const std::string_view name = key.str();
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::optional<std::string> nearest;
    // The suggestion gets the same prefix as the unknown key, so both read as full names that can
    // be compared directly.
    if (auto word = nearest_word(name, known)) nearest = fmt::format("{}{}", prefix, escaped_text(*word));
    out.push_back(unknown_message("key", fmt::format("{}{}", prefix, escaped_text(name)), nearest, path));
  }
}

/// A top-level name that no section has: a table, an array of tables, or a plain key.
std::string unknown_top_level(std::string_view name, const toml::node& value, const std::filesystem::path& path) {
  auto framed = [](std::string_view text, bool array) {
    return array ? fmt::format("[[{}]]", escaped_text(text)) : fmt::format("[{}]", escaped_text(text));
  };
  std::optional<std::string> nearest;
  // The brackets follow the known section's kind, not what the file wrote. If `[mounts]` is a
  // plain table and the nearest name is `mount`, the message names `[mounts]` but suggests
  // `[[mount]]`, which also shows the right form.
  if (auto word = nearest_word(name, section_names())) nearest = framed(*word, is_array_section(*word));
  const bool array_of_tables = value.is_array_of_tables();
  if (value.is_table() || array_of_tables) {
    return unknown_message("table", framed(name, array_of_tables), nearest, path);
  }
  // A plain value has no brackets of its own, but its suggestion keeps them, since the near name
  // is a section.
  return unknown_message("key", escaped_text(name), nearest, path);
}

}  // namespace

std::vector<std::string> find_unknown_settings(const toml::table& tree, const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& [key, value] : tree) {
    const std::string_view name = key.str();
    if (const SchemaSection* section = find_schema_section(name)) {
      if (const toml::table* table = value.as_table()) {
        add_unknown_keys(*table, single_section_keys(*section), fmt::format("[{}].", name), path, out);
      }
    } else if (is_array_section(name)) {
      const toml::array* entries = value.as_array();
      if (entries == nullptr) continue;
      const std::vector<std::string_view> known = array_section_keys(name);
      const std::string prefix = fmt::format("[[{}]].", name);
      // Each misspelling once, however many entries repeat it.
      std::vector<std::string> found;
      for (const toml::node& entry : *entries) {
        if (const toml::table* table = entry.as_table()) add_unknown_keys(*table, known, prefix, path, found);
      }
      // Messages carry no entry index, so two `[[mount]]` entries that both set `hots` produce
      // equal text and only the first is kept. Searching `out` while adding to it catches repeats
      // within `found` as well.
      for (std::string& message : found) {
        if (std::find(out.begin(), out.end(), message) == out.end()) out.push_back(std::move(message));
      }
    } else {
      out.push_back(unknown_top_level(name, value, path));
    }
  }
  return out;
}

}  // namespace kiv
