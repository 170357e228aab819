#include "config/layered_toml.h"

#include <algorithm>

#include "config/config_schema.h"
#include "config/parse.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Index of `command` among a secret's fields in the positional form, and of `secret` among
/// a tool's.
constexpr std::size_t POSITIONAL_SECRET_COMMAND = 3;
constexpr std::size_t POSITIONAL_TOOL_SECRETS = 7;

/// What a value is, as far as layering cares.
enum class LayerShape { absent, table, array, other };

/// What laying an overlay's value over the base's value does.
enum class LayerMerge { replace, merge_tables, append_entries };

/// The layering rule, one for the loader's trees and the editor's documents: at the top
/// level, an array section whose two values are both arrays gets the overlay's entries after
/// the base's; two tables anywhere else merge key by key; everything else (an absent base
/// included) takes the overlay's value.
LayerMerge layer_merge(bool top_level, std::string_view key, LayerShape base, LayerShape overlay) {
  if (top_level && is_array_section(key)) {
    return base == LayerShape::array && overlay == LayerShape::array ? LayerMerge::append_entries : LayerMerge::replace;
  }
  return base == LayerShape::table && overlay == LayerShape::table ? LayerMerge::merge_tables : LayerMerge::replace;
}

LayerShape shape_of(const toml::node* node) {
  if (node == nullptr) return LayerShape::absent;
  if (node->is_table()) return LayerShape::table;
  if (node->is_array()) return LayerShape::array;
  return LayerShape::other;
}

/// An inline table is a table and an inline array an array, as they are to the loader.
LayerShape shape_of(const std::optional<tomldoc::Item>& item) {
  if (!item) return LayerShape::absent;
  if (item->is_table_like()) return LayerShape::table;
  if (item->is_array_of_tables() || (item->is_value() && item->value.is_array())) return LayerShape::array;
  return LayerShape::other;
}

/// A table or an inline table as a standard table, which merging can add keys to.
tomldoc::Item as_standard_table(const tomldoc::Item& item) {
  if (item.is_table()) return item;
  tomldoc::Item table = tomldoc::Item::table();
  table.entries = item.table_entries();
  return table;
}

/// An item as an inline value: a table becomes an inline table, an array of tables an array
/// of them.
tomldoc::Value as_inline_value(const tomldoc::Item& item) {
  switch (item.kind) {
    case tomldoc::ItemKind::Value: return item.value;
    case tomldoc::ItemKind::Table: {
      std::vector<std::pair<std::string, tomldoc::Value>> entries;
      for (const tomldoc::TableEntry& entry : item.entries)
        entries.emplace_back(entry.key, as_inline_value(entry.item));
      return tomldoc::Value::inline_table(std::move(entries));
    }
    case tomldoc::ItemKind::ArrayOfTables: {
      std::vector<tomldoc::Value> tables;
      for (const tomldoc::Item& table : item.tables) tables.push_back(as_inline_value(table));
      return tomldoc::Value::array(std::move(tables));
    }
  }
  return item.value;
}

/// The entries of an array section: the tables of an array of tables, or the elements of an
/// inline array.
std::vector<tomldoc::Item> section_entries(const tomldoc::Item& item) {
  if (item.is_array_of_tables()) return item.tables;
  std::vector<tomldoc::Item> entries;
  for (const tomldoc::ArrayElement& element : item.value.elements) entries.push_back(tomldoc::Item::of(element.value));
  return entries;
}

/// Appends the overlay's entries of the array section `key` after the global ones. Entries
/// that are all tables stay (or become) an array of tables, the global file's own text kept
/// where it was one already; once an entry is in the positional form, the section becomes
/// one inline array.
void append_section_entries(tomldoc::Document& merged, const std::string& key, const tomldoc::Item& lower,
                            const tomldoc::Item& upper) {
  const tomldoc::Path path{key};
  const std::vector<tomldoc::Item> kept = section_entries(lower);
  const std::vector<tomldoc::Item> added = section_entries(upper);
  auto is_table = [](const tomldoc::Item& entry) { return entry.is_table_like(); };
  const bool all_tables =
      std::all_of(kept.begin(), kept.end(), is_table) && std::all_of(added.begin(), added.end(), is_table);
  if (all_tables && lower.is_array_of_tables()) {
    for (const tomldoc::Item& entry : added) (void)merged.append_table(path, as_standard_table(entry));
    return;
  }
  tomldoc::Item entries;
  if (all_tables) {
    entries.kind = tomldoc::ItemKind::ArrayOfTables;
    for (const auto* side : {&kept, &added}) {
      for (const tomldoc::Item& entry : *side) entries.tables.push_back(as_standard_table(entry));
    }
  } else {
    std::vector<tomldoc::Value> values;
    for (const auto* side : {&kept, &added}) {
      for (const tomldoc::Item& entry : *side) values.push_back(as_inline_value(entry));
    }
    entries = tomldoc::Item::of(tomldoc::Value::array(std::move(values)));
  }
  (void)merged.remove(path);
  (void)merged.set(path, entries);
}

/// Lays the table `upper` over the table `lower` below the top level, new keys at the end.
void merge_document_tables(tomldoc::Item& lower, tomldoc::Item upper) {
  lower = as_standard_table(lower);
  for (tomldoc::TableEntry& entry : upper.table_entries()) {
    std::optional<tomldoc::Item> existing = lower.get(entry.key);
    if (layer_merge(false, entry.key, shape_of(existing), shape_of(entry.item)) == LayerMerge::merge_tables) {
      tomldoc::Item merged = std::move(*existing);
      merge_document_tables(merged, std::move(entry.item));
      lower.set(entry.key, std::move(merged));
    } else {
      lower.set(entry.key, std::move(entry.item));
    }
  }
}

/// Whether one secret entry, in either form, sets `command`. A positional secret always sets
/// every source key, so any array long enough to reach `command` counts.
bool defines_command(const toml::node& secret) {
  if (const toml::table* table = secret.as_table()) return table->contains("command");
  if (const toml::array* positional = secret.as_array()) return positional->size() > POSITIONAL_SECRET_COMMAND;
  return false;
}

/// The secret list of one tool entry, in either form.
const toml::array* tool_secrets(const toml::node& tool) {
  if (const toml::table* table = tool.as_table()) {
    const toml::node* secrets = table->get("secret");
    return secrets ? secrets->as_array() : nullptr;
  }
  if (const toml::array* positional = tool.as_array()) {
    if (positional->size() > POSITIONAL_TOOL_SECRETS) return positional->get(POSITIONAL_TOOL_SECRETS)->as_array();
  }
  return nullptr;
}

}  // namespace

ConfigResult<toml::table> read_toml_file(const std::filesystem::path& path, std::string& text) {
  auto content = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
  if (!content) return std::unexpected(ConfigError::read(path, content.error()));
  if (!is_valid_utf8(*content)) {
    return std::unexpected(ConfigError::read(path, Error("stream did not contain valid UTF-8")));
  }
  text = std::move(*content);
  return parse_toml_text(text, path);
}

void merge_toml_tables(toml::table& base, toml::table&& overlay, bool top_level) {
  for (auto&& [key, value] : overlay) {
    std::string name(key.str());
    toml::node* existing = base.get(name);
    switch (layer_merge(top_level, name, shape_of(existing), shape_of(&value))) {
      case LayerMerge::append_entries: {
        toml::array& target = *existing->as_array();
        for (toml::node& element : *value.as_array()) {
          element.visit([&target](auto&& typed) { target.push_back(std::move(typed)); });
        }
        break;
      }
      case LayerMerge::merge_tables:
        merge_toml_tables(*existing->as_table(), std::move(*value.as_table()), false);
        break;
      case LayerMerge::replace:
        value.visit([&base, &name](auto&& typed) { base.insert_or_assign(name, std::move(typed)); });
        break;
    }
  }
}

tomldoc::Document merge_toml_documents(const tomldoc::Document& global, const tomldoc::Document& overlay) {
  tomldoc::Document merged = global;
  std::optional<tomldoc::Item> root = overlay.get({});
  if (!root) return merged;
  for (const tomldoc::TableEntry& entry : root->entries) {
    const tomldoc::Path path{entry.key};
    std::optional<tomldoc::Item> lower = merged.get(path);
    switch (layer_merge(true, entry.key, shape_of(lower), shape_of(entry.item))) {
      case LayerMerge::append_entries: append_section_entries(merged, entry.key, *lower, entry.item); break;
      case LayerMerge::merge_tables: {
        tomldoc::Item table = std::move(*lower);
        merge_document_tables(table, entry.item);
        (void)merged.remove(path);
        (void)merged.set(path, table);
        break;
      }
      case LayerMerge::replace:
        (void)merged.remove(path);
        (void)merged.set(path, entry.item);
        break;
    }
  }
  return merged;
}

ConfigResult<void> refuse_overlay_command_secrets(const toml::table& overlay,
                                                  const std::filesystem::path& overlay_path) {
  std::string shown = escaped_path(overlay_path);
  if (const toml::array* secrets = overlay["secret"].as_array()) {
    for (std::size_t i = 0; i < secrets->size(); ++i) {
      if (defines_command(*secrets->get(i))) {
        return invalid_config(
            "repo-local config {} may not define [[secret]] #{}.command; command secret sources are allowed only in "
            "the user/global config",
            shown, i);
      }
    }
  }
  if (const toml::array* tools = overlay["tool"].as_array()) {
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const toml::array* secrets = tool_secrets(*tools->get(i));
      if (!secrets) continue;
      for (std::size_t j = 0; j < secrets->size(); ++j) {
        if (defines_command(*secrets->get(j))) {
          return invalid_config(
              "repo-local config {} may not define [[tool]] #{}.secret[{}].command; command secret sources are "
              "allowed only in the user/global config",
              shown, i, j);
        }
      }
    }
  }
  return {};
}

bool sets_nothing(const toml::table& overlay) {
  for (const auto& [key, value] : overlay) {
    (void)key;
    const toml::table* table = value.as_table();
    if (table == nullptr || !sets_nothing(*table)) return false;
  }
  return true;
}

}  // namespace kiv
