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

/// A key of a nested entry with the parts the entry's text shows for it: one "key=value", or
/// one "key.entry=value" per entry of an inline table.
struct KeyParts {
  std::string key;
  std::vector<std::string> parts;
};

/// The keys of `table` that its text shows, in the text's order: the known keys holding plain
/// values, the other plain values, the map keys' inline tables, then the other inline tables.
std::vector<KeyParts> nested_key_parts(const tomldoc::Item& table, NestedEntryKeys keys) {
  const std::vector<tomldoc::TableEntry> entries = table.table_entries();
  std::vector<KeyParts> shown;
  auto plain = [&](const tomldoc::TableEntry& entry) {
    shown.push_back({entry.key, {fmt::format("{}={}", entry.key, entry.item.value.render())}});
  };
  auto map = [&](const tomldoc::TableEntry& entry) {
    KeyParts key{entry.key, {}};
    append_map_parts(key.parts, entry.key, entry.item.value);
    shown.push_back(std::move(key));
  };
  for (std::string_view key : keys.known) {
    for (const tomldoc::TableEntry& entry : entries) {
      if (entry.key == key && is_plain_value(entry.item)) plain(entry);
    }
  }
  for (const tomldoc::TableEntry& entry : entries) {
    if (contains(keys.known, entry.key) || contains(keys.maps, entry.key) || !is_plain_value(entry.item)) continue;
    plain(entry);
  }
  for (std::string_view key : keys.maps) {
    for (const tomldoc::TableEntry& entry : entries) {
      if (entry.key == key && is_inline_table(entry.item)) map(entry);
    }
  }
  for (const tomldoc::TableEntry& entry : entries) {
    if (contains(keys.maps, entry.key) || !is_inline_table(entry.item)) continue;
    map(entry);
  }
  return shown;
}

/// `parts` joined as the entry's text joins them.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

/// One ";"-part of the text: its trimmed text, its plain pairs in order and the entries of
/// each map (a key with a dot) by name.
struct NestedPart {
  std::string text;
  std::vector<std::pair<std::string, std::string>> plain;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> maps;
};

/// The non-empty ";"-parts of `text`, or the message of the first that is not a list of
/// key=value pairs.
Result<std::vector<NestedPart>> read_nested_parts(std::string_view text) {
  std::vector<NestedPart> read;
  for (std::string_view part : split_top_level(text, ';')) {
    const std::string_view trimmed = trim_unicode_whitespace(part);
    if (trimmed.empty()) continue;
    auto pairs = parse_key_value_pairs(trimmed);
    if (!pairs) return std::unexpected(pairs.error());
    NestedPart nested;
    nested.text = std::string(trimmed);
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
  return read;
}

/// The map entries of one name with repeats folded: a repeated key keeps its first place and
/// takes the last text.
std::vector<std::pair<std::string, std::string>> folded(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& [key, value] : entries) {
    auto found = std::find_if(result.begin(), result.end(), [&](const auto& have) { return have.first == key; });
    if (found != result.end()) {
      found->second = value;
    } else {
      result.emplace_back(key, value);
    }
  }
  return result;
}

/// The table `nested` describes: its plain keys in order (a repeat keeps the first place and
/// takes the last value), then its maps as inline tables by name. `command` must be a TOML
/// string array.
Result<tomldoc::Item> nested_table(const NestedPart& nested) {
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
    for (const auto& [key, value] : folded(entries)) values.emplace_back(key, parse_value_text(value));
    table.set(name, tomldoc::Item::of(tomldoc::Value::inline_table(std::move(values))));
  }
  return table;
}

/// What `nested` says of each of its keys, as `nested_key_parts` shows a key: equal texts mean
/// the user left that key as it was.
std::map<std::string, std::string, std::less<>> key_texts(const NestedPart& nested) {
  std::map<std::string, std::string, std::less<>> texts;
  for (const auto& [key, value] : nested.plain) texts[key] = fmt::format("{}={}", key, value);
  for (const auto& [name, entries] : nested.maps) {
    std::vector<std::string> parts;
    for (const auto& [key, value] : folded(entries)) parts.push_back(fmt::format("{}.{}={}", name, key, value));
    texts[name] = joined(parts);
  }
  return texts;
}

/// Rewrites the table at `entry` (now `old`) key by key into what `nested` says: a key whose
/// text is unchanged keeps its line and comments, a changed one is set in place, a shown key
/// the text dropped is removed. Sub-tables, which the text never shows, stay.
Result<void> edit_entry(tomldoc::Document& document, const tomldoc::Path& entry, const tomldoc::Item& old,
                        const NestedPart& nested, NestedEntryKeys keys) {
  auto table = nested_table(nested);
  if (!table) return std::unexpected(table.error());
  const std::map<std::string, std::string, std::less<>> wanted = key_texts(nested);
  std::map<std::string, std::string, std::less<>> had;
  for (const KeyParts& key : nested_key_parts(old, keys)) had[key.key] = joined(key.parts);
  for (const tomldoc::TableEntry& key : table->entries) {
    auto before = had.find(key.key);
    if (before != had.end() && before->second == wanted.at(key.key)) continue;
    tomldoc::Path path = entry;
    path.emplace_back(key.key);
    if (auto set = document.set(path, key.item); !set) return set;
  }
  for (const auto& [key, text] : had) {
    if (wanted.contains(key)) continue;
    tomldoc::Path path = entry;
    path.emplace_back(key);
    document.remove(path);
  }
  return {};
}

/// How the tables of a nested array become the entries of the new text: pairs (old table, new
/// entry) rewritten key by key, old tables removed, new entries appended at the end.
struct EntryPlan {
  std::vector<std::pair<std::size_t, std::size_t>> edited;
  std::vector<std::size_t> removed;
  std::vector<std::size_t> appended;
};

/// Pairs the entries between the kept ones (`anchors`, in order) by position; nothing when a
/// new entry would have to go before a kept table, since tables are only appended.
std::optional<EntryPlan> plan_around(std::vector<std::pair<std::size_t, std::size_t>> anchors, std::size_t olds,
                                     std::size_t news) {
  EntryPlan plan;
  anchors.emplace_back(olds, news);
  std::size_t old_at = 0;
  std::size_t new_at = 0;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const auto [old_end, new_end] = anchors[i];
    while (old_at < old_end && new_at < new_end) plan.edited.emplace_back(old_at++, new_at++);
    while (old_at < old_end) plan.removed.push_back(old_at++);
    if (new_at < new_end && i + 1 < anchors.size()) return std::nullopt;
    while (new_at < new_end) plan.appended.push_back(new_at++);
    old_at = old_end + 1;
    new_at = new_end + 1;
  }
  return plan;
}

/// The plan that keeps the most tables whose text did not change (a longest common
/// subsequence of the texts); by position when that would need an insertion.
EntryPlan plan_entry_edits(const std::vector<std::string>& olds, const std::vector<std::string>& news) {
  // common[i][j]: the longest common subsequence of olds[i..] and news[j..].
  std::vector<std::vector<std::size_t>> common(olds.size() + 1, std::vector<std::size_t>(news.size() + 1, 0));
  for (std::size_t i = olds.size(); i-- > 0;) {
    for (std::size_t j = news.size(); j-- > 0;) {
      common[i][j] = olds[i] == news[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> anchors;
  for (std::size_t i = 0, j = 0; i < olds.size() && j < news.size();) {
    if (olds[i] == news[j]) {
      anchors.emplace_back(i++, j++);
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  if (auto plan = plan_around(anchors, olds.size(), news.size())) return *plan;
  return *plan_around({}, olds.size(), news.size());
}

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
  std::vector<std::string> parts;
  for (KeyParts& key : nested_key_parts(table, keys)) {
    for (std::string& part : key.parts) parts.push_back(std::move(part));
  }
  return joined(parts);
}

Result<void> parse_nested_entries(tomldoc::Item& tool, std::string_view array_key, std::string_view text) {
  if (trim_unicode_whitespace(text).empty()) {
    tool.remove(array_key);
    return {};
  }
  auto read = read_nested_parts(text);
  if (!read) return std::unexpected(read.error());
  tomldoc::Item array;
  array.kind = tomldoc::ItemKind::ArrayOfTables;
  for (const NestedPart& nested : *read) {
    auto table = nested_table(nested);
    if (!table) return std::unexpected(table.error());
    array.tables.push_back(std::move(*table));
  }
  tool.set(array_key, std::move(array));
  return {};
}

Result<void> edit_nested_entries(tomldoc::Document& document, const tomldoc::Path& tool, std::string_view array_key,
                                 std::string_view text) {
  tomldoc::Path array_path = tool;
  array_path.emplace_back(std::string(array_key));
  const std::optional<tomldoc::Item> old = document.get(array_path);
  if (!old || !old->is_array_of_tables()) {
    // Nothing laid out to keep: the whole key is written (or removed) as the text says.
    std::optional<tomldoc::Item> table = document.get(tool);
    if (!table || !table->is_table()) return fail("Entry no longer exists.");
    if (auto parsed = parse_nested_entries(*table, array_key, text); !parsed) return parsed;
    if (std::optional<tomldoc::Item> item = table->get(array_key)) return document.set(array_path, *item);
    document.remove(array_path);
    return {};
  }

  std::vector<NestedPart> read;
  if (!trim_unicode_whitespace(text).empty()) {
    auto parts = read_nested_parts(text);
    if (!parts) return std::unexpected(parts.error());
    read = std::move(*parts);
  }
  const NestedEntryKeys keys = nested_entry_keys(array_key);
  std::vector<std::string> old_texts;
  for (const tomldoc::Item& table : old->tables) old_texts.push_back(summarize_nested_entries(table, keys));
  std::vector<std::string> new_texts;
  for (const NestedPart& nested : read) new_texts.push_back(nested.text);

  const EntryPlan plan = plan_entry_edits(old_texts, new_texts);
  tomldoc::Document copy = document;
  for (const auto& [old_index, new_index] : plan.edited) {
    tomldoc::Path entry = array_path;
    entry.emplace_back(old_index);
    if (auto edited = edit_entry(copy, entry, old->tables[old_index], read[new_index], keys); !edited) return edited;
  }
  for (auto index = plan.removed.rbegin(); index != plan.removed.rend(); ++index) copy.remove_table(array_path, *index);
  for (std::size_t new_index : plan.appended) {
    auto table = nested_table(read[new_index]);
    if (!table) return std::unexpected(table.error());
    if (auto appended = copy.append_table(array_path, *table); !appended) return appended;
  }
  document = std::move(copy);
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
  // Arrays, inline tables, date-times and the other spellings of numbers keep their type and
  // their text as written.
  if (auto parsed = tomldoc::parse_value(text)) return std::move(*parsed);
  return tomldoc::Value::string(text);
}

}  // namespace kiv::editor
