/*
 * Parses TOML text into statements plus a tail, renders them back, and answers lookups with
 * detached items. Parsing passes through the reader's check, the statement reader, the index and a
 * round-trip comparison, and a document is returned only if all four succeed. The statements and
 * tail are the only state kept; each lookup builds its index from them again. Faults thrown on the
 * way are caught here and become a `ParseError` or an empty result.
 */
#include "tomldoc/document.h"

#include <algorithm>

#include <fmt/format.h>

#include "tomldoc/statement_index.h"
#include "tomldoc/syntax.h"
#include "util/display_text.h"

namespace kiv::tomldoc {

std::string ParseError::display() const {
  return fmt::format("{} at line {}, column {}", escaped_text(message), line, column);
}

Item Item::of(Value value) {
  Item item;
  item.kind = ItemKind::Value;
  item.value = std::move(value);
  return item;
}

Item Item::table() { return Item{}; }

bool Item::is_table_like() const {
  return kind == ItemKind::Table || (kind == ItemKind::Value && value.is_inline_table());
}

namespace {

// Walks one key part per call, reusing a table an earlier entry made: `{a.b = 1, a.c = 2}` becomes
// one table `a` holding `b` and `c`. `part` must be a valid index into `key`. A final key already
// present keeps its first value.
void insert_dotted(std::vector<TableEntry>& entries, const std::vector<std::string>& key, std::size_t part,
                   const Value& value) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const TableEntry& e) { return e.key == key[part]; });
  if (part + 1 == key.size()) {
    if (found == entries.end()) entries.push_back(TableEntry{key[part], Item::of(value)});
    return;
  }
  if (found == entries.end()) {
    entries.push_back(TableEntry{key[part], Item::table()});
    // `push_back` may reallocate and leave `found` dangling, so it is taken again from the end.
    found = entries.end() - 1;
  }
  // A prefix that already names a value cannot hold further keys, so the entry is left out.
  if (found->item.kind != ItemKind::Table) return;
  insert_dotted(found->item.entries, key, part + 1, value);
}

}  // namespace

std::vector<TableEntry> Item::table_entries() const {
  if (kind == ItemKind::Table) return entries;
  std::vector<TableEntry> result;
  if (kind == ItemKind::Value && value.is_inline_table()) {
    for (const InlineEntry& entry : value.entries) insert_dotted(result, entry.key, 0, entry.value);
  }
  return result;
}

std::optional<Item> Item::get(std::string_view key) const {
  if (kind == ItemKind::Table) {
    for (const TableEntry& entry : entries) {
      if (entry.key == key) return entry.item;
    }
    return std::nullopt;
  }
  // An inline table's entries are built afresh for this call, so the match can be moved out
  // instead of copied.
  for (TableEntry& entry : table_entries()) {
    if (entry.key == key) return std::move(entry.item);
  }
  return std::nullopt;
}

void Item::set(std::string_view key, Item item) {
  for (TableEntry& entry : entries) {
    if (entry.key == key) {
      entry.item = std::move(item);
      return;
    }
  }
  entries.push_back(TableEntry{std::string(key), std::move(item)});
}

bool Item::remove(std::string_view key) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const TableEntry& e) { return e.key == key; });
  if (found == entries.end()) return false;
  entries.erase(found);
  return true;
}

// Carries out the edits on the statements of one document.

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  if (auto problem = check_with_reader(text)) return std::unexpected(std::move(*problem));
  Document document;
  try {
    read_statements(text, document.statements_, document.tail_);
    // Built only for the faults its construction can raise; the index itself is discarded.
    StatementIndex tree(document.statements_);
  } catch (const SyntaxFault& fault) {
    auto [line, column] = line_and_column(text, fault.offset);
    return std::unexpected(ParseError{fault.message, line, column});
  } catch (const BuildFault& fault) {
    // Only the message of a `BuildFault` is used, so the position is given as the start of the
    // text.
    return std::unexpected(ParseError{fault.message, 1, 1});
  }
  // Guards the promise that rendering returns the parsed bytes: a text that would come back
  // altered is refused.
  if (document.render() != text)
    return std::unexpected(ParseError{"the layout of the document could not be kept", 1, 1});
  return document;
}

std::string Document::render() const { return text_of(statements_, tail_); }

bool Document::empty() const { return statements_.empty(); }

std::optional<Item> Document::get(const Path& path) const {
  try {
    StatementIndex tree(statements_);
    // A failed search and one that finds no node both come back as nothing.
    auto found = find_node(tree.root(), path);
    if (!found || !*found) return std::nullopt;
    return to_item(statements_, **found);
  } catch (const BuildFault&) {
    return std::nullopt;
  }
}

std::expected<Value, ParseError> parse_value(std::string_view text) {
  const std::string document = "value = " + std::string(text);
  if (auto problem = check_with_reader(document)) {
    // The prefix "value = " takes 8 bytes of the first line, so column 10 there is column 2 of
    // `text`. Later lines carry no prefix and keep their columns.
    if (problem->line == 1 && problem->column > 8) problem->column -= 8;
    return std::unexpected(std::move(*problem));
  }
  try {
    // Reads the bare `text`, so offsets in its faults need no such shift.
    return read_single_value(text);
  } catch (const SyntaxFault& fault) {
    auto [line, column] = line_and_column(text, fault.offset);
    return std::unexpected(ParseError{fault.message, line, column});
  }
}

}  // namespace kiv::tomldoc
