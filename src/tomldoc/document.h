#pragma once

// A TOML document that keeps its layout: a syntax tree over the source text whose rendering
// gives back the parsed bytes exactly, and whose edits rewrite only the text of what they
// change. Comments, blank lines, key order, quoting and line endings of everything else stay
// as they were. A text is first checked by the TOML reader the configuration loader uses, so
// both agree on what is valid.
//
// Items are addressed by a `Path`: keys, with an index after the key of an array of tables
// to pick one of its tables, e.g. {"tool", 2u, "directory"}. A key names the same item
// whether it is written as a table header, a dotted key or an entry of an inline table.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tomldoc/value.h"
#include "util/error.h"

namespace kiv::tomldoc {

/// One step of a path: a key, or the index of a table in the array of tables named by the
/// step before.
using PathPart = std::variant<std::string, std::size_t>;
using Path = std::vector<PathPart>;

/// A text that is not a TOML document: the reader's description and where it found the
/// fault (both counted from 1, the column in bytes).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  /// "{message} at line {line}, column {column}", with the message escaped for the terminal.
  std::string display() const;
};

enum class ItemKind { Value, Table, ArrayOfTables };

struct TableEntry;

/// A detached copy of what a document holds under a path: a value (an inline table is a
/// value), a table with its entries in document order, or an array of tables. Values keep
/// their source spelling. Also what `Document::set` and `Document::append_table` take.
struct Item {
  ItemKind kind = ItemKind::Table;
  Value value;                      ///< ItemKind::Value
  std::vector<TableEntry> entries;  ///< ItemKind::Table, in document order
  std::vector<Item> tables;         ///< ItemKind::ArrayOfTables, each an ItemKind::Table

  /// An item holding `value`.
  static Item of(Value value);
  /// An empty table.
  static Item table();

  bool is_value() const { return kind == ItemKind::Value; }
  bool is_table() const { return kind == ItemKind::Table; }
  bool is_array_of_tables() const { return kind == ItemKind::ArrayOfTables; }
  /// A table, or a value that is an inline table.
  bool is_table_like() const;

  /// The entries of a table or of an inline table (dotted inline keys become nested tables);
  /// nothing for anything else.
  std::vector<TableEntry> table_entries() const;
  /// The item under `key` of a table or an inline table; nothing when absent.
  std::optional<Item> get(std::string_view key) const;
  /// Sets `key` of a table (keeping its place when present, else at the end). Only for
  /// ItemKind::Table items; builds new tables for `Document::set` and `append_table`.
  void set(std::string_view key, Item item);
  /// Removes `key` from a table; whether it was there.
  bool remove(std::string_view key);
};

struct TableEntry {
  std::string key;
  Item item;
};

class Document {
 public:
  /// An empty document (renders as the empty text).
  Document() = default;

  /// Parses `text`; the document renders back to exactly `text`. A text the TOML reader
  /// refuses, or that nests deeper than the configuration reader allows, is a `ParseError`.
  static std::expected<Document, ParseError> parse(std::string_view text);

  /// The document's text: the parsed bytes with only the edits made since.
  std::string render() const;

  /// Whether the document has no key at all (it may still hold comments).
  bool empty() const;

  /// The item under `path` (the whole root table for an empty path); nothing when absent or
  /// when the path runs through a value or past the end of an array of tables.
  std::optional<Item> get(const Path& path) const;

  /// Sets the item under `path`. A value that replaces a value is rewritten in place (its
  /// key, the spacing around "=" and the comment after it stay). Anything else removes what
  /// was there (as `remove` does) and adds the item at the end of its table: a value as a new
  /// line after the table's last key, a table or array of tables as new headers after the
  /// table's own sections; inside an inline table, as a new inline entry. Missing tables on
  /// the way are created as headers. Fails, changing nothing, when the path runs through a
  /// value that is not an inline table, through an array of tables without an index, or
  /// names a table of an array by an index out of range.
  Result<void> set(const Path& path, const Item& item);
  /// `set` of a value.
  Result<void> set(const Path& path, const Value& value) { return set(path, Item::of(value)); }

  /// Removes the key at `path` with everything under it (its sub-tables, headers and their
  /// keys, and the comments and blank lines written just above each removed line); whether
  /// anything was removed.
  bool remove(const Path& path);

  /// Appends `table` (an ItemKind::Table) as a new table at the end of the array of tables
  /// at `array`, after the last table's own sections; creates the array when missing. Fails
  /// as `set` does, and when `array` holds something other than an array of tables.
  Result<void> append_table(const Path& array, const Item& table);

  /// Removes the table at `index` of the array of tables at `array`, with its sub-tables;
  /// whether there was one.
  bool remove_table(const Path& array, std::size_t index);

  /// One top-level line of the document with the text before it: a key/value pair or a
  /// table header. Plain syntax, exposed for the implementation only.
  struct Statement {
    enum class Kind { KeyValue, Table, ArrayTable };
    Kind kind = Kind::KeyValue;
    std::string leading;            ///< blank lines, comments and indentation before it
    std::vector<std::string> key;   ///< decoded key parts (of the pair, or of the header)
    std::string key_text;           ///< the key as written; a header's from '[' to ']'
    std::string between;            ///< a pair's spacing and "="
    Value value;                    ///< a pair's value
    std::string trailing;           ///< spacing, comment and line break after it
  };

 private:
  std::vector<Statement> statements_;
  std::string tail_;  // text after the last statement
  friend class DocumentEditor;
};

/// Parses `text` as one TOML value (as after "value = " on a line of its own). The error's
/// line and column count within `text`.
std::expected<Value, ParseError> parse_value(std::string_view text);

}  // namespace kiv::tomldoc
