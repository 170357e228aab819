#include "editor/tool_entries.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "editor/field_text.h"
#include "util/text.h"

namespace kiv::editor {

namespace {

constexpr std::array<std::string_view, 8> DIRECTORY_KEYS = {"host", "container", "mode",     "kind",
                                                             "when", "create",    "optional", "source"};
constexpr std::array<std::string_view, 5> SECRET_KEYS = {"env", "from_env", "command", "provider", "var"};
constexpr std::array<std::string_view, 2> SECRET_MAP_KEYS = {"secret_store", "attributes"};

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_plain_value(const tomldoc::Item& item) { return item.is_value() && !item.value.is_inline_table(); }
bool is_inline_table(const tomldoc::Item& item) { return item.is_value() && item.value.is_inline_table(); }

std::string dotted(const std::vector<std::string>& key) {
  std::string text;
  for (const std::string& part : key) {
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

void append_map_parts(std::vector<std::string>& parts, std::string_view name, const tomldoc::Value& table) {
  for (const tomldoc::InlineEntry& entry : table.entries)
    parts.push_back(fmt::format("{}.{}={}", name, dotted(entry.key), entry.value.render()));
}

/// `entries` with `value` under `key`: a repeated key keeps its place and takes the new value.
void put(std::vector<std::pair<std::string, tomldoc::Value>>& entries, const std::string& key, tomldoc::Value value) {
  for (auto& [have, old] : entries) {
    if (have == key) {
      old = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Optional sign, digits with an optional decimal point (at least one digit), an optional
/// exponent; or inf, infinity and nan in any case.
bool is_decimal_float(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  const std::string lowered = ascii_lowercase(text);
  if (lowered == "inf" || lowered == "infinity" || lowered == "nan") return true;
  std::size_t at = 0;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!all_digits(text.substr(at))) return false;
    at = text.size();
  }
  return at == text.size();
}

struct NestedPart {
  std::vector<std::pair<std::string, std::string>> plain;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> maps;
};

}  // namespace

NestedEntryKeys directory_entry_keys() { return {DIRECTORY_KEYS, {}}; }
NestedEntryKeys secret_entry_keys() { return {SECRET_KEYS, SECRET_MAP_KEYS}; }
NestedEntryKeys nested_entry_keys(std::string_view array_key) {
  if (array_key == "directory") return directory_entry_keys();
  if (array_key == "secret") return secret_entry_keys();
  return {};
}

std::vector<std::string> collect_nested_entry_keys(const std::optional<tomldoc::Item>& item, NestedEntryKeys keys) {
  std::vector<std::string> texts;
  if (!item || !item->is_array_of_tables()) return texts;
  for (const tomldoc::Item& table : item->tables) texts.push_back(summarize_nested_entries(table, keys));
  return texts;
}

std::string summarize_nested_entries(const tomldoc::Item& table, NestedEntryKeys keys) {
  const std::vector<tomldoc::TableEntry> entries = table.table_entries();
  std::vector<std::string> parts;
  for (std::string_view key : keys.known) {
    for (const tomldoc::TableEntry& entry : entries) {
      if (entry.key == key && is_plain_value(entry.item))
        parts.push_back(fmt::format("{}={}", entry.key, entry.item.value.render()));
    }
  }
  for (const tomldoc::TableEntry& entry : entries) {
    if (contains(keys.known, entry.key) || contains(keys.maps, entry.key) || !is_plain_value(entry.item)) continue;
    parts.push_back(fmt::format("{}={}", entry.key, entry.item.value.render()));
  }
  for (std::string_view key : keys.maps) {
    for (const tomldoc::TableEntry& entry : entries) {
      if (entry.key == key && is_inline_table(entry.item)) append_map_parts(parts, entry.key, entry.item.value);
    }
  }
  for (const tomldoc::TableEntry& entry : entries) {
    if (contains(keys.maps, entry.key) || !is_inline_table(entry.item)) continue;
    append_map_parts(parts, entry.key, entry.item.value);
  }
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

Result<void> parse_nested_entries(tomldoc::Item& tool, std::string_view array_key, std::string_view text) {
  if (trim_unicode_whitespace(text).empty()) {
    tool.remove(array_key);
    return {};
  }
  std::vector<NestedPart> read;
  for (std::string_view part : split_top_level(text, ';')) {
    const std::string_view trimmed = trim_unicode_whitespace(part);
    if (trimmed.empty()) continue;
    auto pairs = parse_key_value_pairs(trimmed);
    if (!pairs) return std::unexpected(pairs.error());
    NestedPart nested;
    for (auto& [key, value] : *pairs) {
      const std::size_t dot = key.find('.');
      if (dot == std::string::npos) {
        nested.plain.emplace_back(key, value);
      } else {
        nested.maps[key.substr(0, dot)].emplace_back(key.substr(dot + 1), value);
      }
    }
    read.push_back(std::move(nested));
  }

  std::vector<tomldoc::Item> tables;
  for (const NestedPart& nested : read) {
    tomldoc::Item table = tomldoc::Item::table();
    for (const auto& [key, value] : nested.plain) {
      if (key == "command") {
        auto argv = parse_argv_array(value);
        if (!argv) return std::unexpected(argv.error());
        table.set(key, tomldoc::Item::of(std::move(*argv)));
      } else {
        table.set(key, tomldoc::Item::of(parse_value_text(value)));
      }
    }
    for (const auto& [name, entries] : nested.maps) {
      std::vector<std::pair<std::string, tomldoc::Value>> values;
      for (const auto& [key, value] : entries) put(values, key, parse_value_text(value));
      table.set(name, tomldoc::Item::of(tomldoc::Value::inline_table(std::move(values))));
    }
    tables.push_back(std::move(table));
  }
  tomldoc::Item array;
  array.kind = tomldoc::ItemKind::ArrayOfTables;
  array.tables = std::move(tables);
  tool.set(array_key, std::move(array));
  return {};
}

tomldoc::Value parse_value_text(std::string_view text) {
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    auto parsed = tomldoc::parse_value(text);
    if (parsed && parsed->is_string()) return tomldoc::Value::string(parsed->string_value);
  }
  if (text == "true") return tomldoc::Value::boolean(true);
  if (text == "false") return tomldoc::Value::boolean(false);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (all_digits(digits)) {
    const std::string owned(text);
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(owned.c_str(), &end, 10);
    if (errno == 0 && end == owned.c_str() + owned.size()) return tomldoc::Value::integer(number);
  }
  if (is_decimal_float(text)) {
    const std::string owned(text);
    return tomldoc::Value::floating(std::strtod(owned.c_str(), nullptr));
  }
  return tomldoc::Value::string(text);
}

}  // namespace kiv::editor
