/*
 * Turns the flat list of statements into a tree of nodes in which a path can be looked up, and
 * converts between nodes, items and inline values. Headers and pairs are added in document order,
 * because a pair's meaning depends on the header above it and a header's on the array elements
 * before it. A node keeps no value of its own: it records a statement number and a chain of inline
 * entry positions, which `value_at` follows back into the statements. Nodes and chains therefore
 * fit just the statements they were built from.
 */
#include "tomldoc/statement_index.h"

#include <fmt/format.h>

#include "tomldoc/parse_depth.h"
#include "tomldoc/syntax.h"
#include "util/display_text.h"
#include "util/toml_library.h"

namespace kiv::tomldoc {

// Walks the statements once, with `section` and `section_path` naming the table that receives the
// next pair. Both start at the root, so pairs above the first header get paths without a section
// part.
StatementIndex::StatementIndex(const std::vector<Statement>& statements) : statements_(statements) {
  root_.origin = Node::Origin::Root;
  paths_.resize(statements.size());
  Node* section = &root_;
  StepPath section_path;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& statement = statements[i];
    if (statement.kind == StatementKind::KeyValue) {
      add_pair(i, *section, section_path);
    } else {
      section = add_header(i, section_path);
      paths_[i] = section_path;
    }
  }
}

// Leaves by exception, and callers rely on that: the code after a call goes on as if the failed
// check had held.
void StatementIndex::fault(std::size_t statement, std::string message) {
  throw BuildFault{statement, std::move(message)};
}

std::unique_ptr<Node> StatementIndex::make(Node::Kind kind, Node::Origin origin, StepPath path, std::size_t statement) {
  auto node = std::make_unique<Node>();
  node->kind = kind;
  node->origin = origin;
  node->path = std::move(path);
  node->statement = statement;
  return node;
}

Node* StatementIndex::add_header(std::size_t index, StepPath& section_path) {
  const Statement& statement = statements_[index];
  Node* node = &root_;
  StepPath path;
  for (std::size_t part = 0; part + 1 < statement.key.size(); ++part) {
    const std::string& key = statement.key[part];
    path.push_back(Step{key});
    Node* next = node->child(key);
    if (!next) next = node->add_child(key, make(Node::Kind::Table, Node::Origin::Implicit, path, NONE));
    // A header that runs through an array of tables means its latest element. After two `[[a]]`
    // headers, `[a.b]` gets the path `a[1].b`.
    if (next->kind == Node::Kind::ArrayOfTables) {
      if (next->elements.empty()) fault(index, "empty array of tables");
      path.back().index = next->elements.size() - 1;
      next = next->elements.back().get();
    } else if (next->is_value_node()) {
      fault(index, "a header runs through a value");
    }
    node = next;
  }
  const std::string& last = statement.key.back();
  path.push_back(Step{last});
  Node* existing = node->child(last);
  if (statement.kind == StatementKind::Table) {
    if (!existing) {
      existing = node->add_child(last, make(Node::Kind::Table, Node::Origin::Header, path, index));
    } else if (existing->kind == Node::Kind::Table && existing->origin == Node::Origin::Implicit) {
      // `[a]` may follow `[a.b]`: the implicit node becomes a real one and keeps the children it
      // has gathered. A second `[a]` finds the origin already changed and is a fault.
      existing->origin = Node::Origin::Header;
      existing->statement = index;
    } else {
      fault(index, "a table is defined twice");
    }
    section_path = path;
    return existing;
  }
  if (!existing) {
    existing = node->add_child(last, make(Node::Kind::ArrayOfTables, Node::Origin::Header, path, NONE));
  } else if (existing->kind != Node::Kind::ArrayOfTables) {
    fault(index, "an array of tables reuses a key");
  }
  // The index is the element count before the new one is added, so the first `[[a]]` becomes
  // `a[0]` and the second `a[1]`. The array node itself has no statement, as its elements hold the
  // headers.
  path.back().index = existing->elements.size();
  existing->elements.push_back(make(Node::Kind::Table, Node::Origin::Header, path, index));
  section_path = path;
  return existing->elements.back().get();
}

void StatementIndex::add_pair(std::size_t index, Node& section, const StepPath& section_path) {
  const Statement& statement = statements_[index];
  Node* node = &section;
  StepPath path = section_path;
  for (std::size_t part = 0; part + 1 < statement.key.size(); ++part) {
    const std::string& key = statement.key[part];
    path.push_back(Step{key});
    Node* next = node->child(key);
    if (!next) {
      next = node->add_child(key, make(Node::Kind::Table, Node::Origin::Dotted, path, index));
      // Records how many leading steps come from the section, so that a later edit can write a new
      // key relative to it.
      next->section_depth = section_path.size();
    } else if (next->kind != Node::Kind::Table || next->origin != Node::Origin::Dotted) {
      fault(index, "a dotted key extends a value or a table defined elsewhere");
    }
    node = next;
  }
  const std::string& last = statement.key.back();
  path.push_back(Step{last});
  if (node->child(last)) fault(index, "a key is defined twice");
  // Inline entries get no path of their own in this list, which is why edits reach them through
  // chains instead.
  paths_[index] = path;
  add_value(*node, last, statement.value, index, {}, path);
}

// Adds one value and, for an inline table, its entries by recursion, extending the chain by one
// position per level. In `t = { a = 1, b = { c = 2 } }` the chain of `t` is empty, that of `b` is
// 1 and that of `c` is 1, 0. Arrays are leaves, so inline tables within them get no nodes.
void StatementIndex::add_value(Node& parent, const std::string& key, const Value& value, std::size_t index,
                               std::vector<std::size_t> chain, const StepPath& path) {
  if (!value.is_inline_table()) {
    Node* node = parent.add_child(key, make(Node::Kind::Value, Node::Origin::Inline, path, index));
    node->chain = std::move(chain);
    return;
  }
  Node* table = parent.add_child(key, make(Node::Kind::Table, Node::Origin::Inline, path, index));
  table->chain = chain;
  for (std::size_t entry = 0; entry < value.entries.size(); ++entry) {
    const InlineEntry& inline_entry = value.entries[entry];
    Node* node = table;
    StepPath inner = path;
    for (std::size_t part = 0; part + 1 < inline_entry.key.size(); ++part) {
      inner.push_back(Step{inline_entry.key[part]});
      Node* next = node->child(inline_entry.key[part]);
      if (!next) {
        next =
            node->add_child(inline_entry.key[part], make(Node::Kind::Table, Node::Origin::InlineDotted, inner, index));
        // This is the chain of the enclosing table, not of an entry, because `a.b` and `a.c` are
        // two entries behind the one node `a`.
        next->chain = chain;
        next->section_depth = path.size();
      } else if (next->origin != Node::Origin::InlineDotted) {
        fault(index, "an inline key is defined twice");
      }
      node = next;
    }
    inner.push_back(Step{inline_entry.key.back()});
    if (node->child(inline_entry.key.back())) fault(index, "an inline key is defined twice");
    std::vector<std::size_t> inner_chain = chain;
    inner_chain.push_back(entry);
    add_value(*node, inline_entry.key.back(), inline_entry.value, index, std::move(inner_chain), inner);
  }
}

// The node at `path`: nullptr when absent; an error when the path cannot name anything.
Result<const Node*> find_node(Node& root, const Path& path) {
  const Node* node = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (const auto* index = std::get_if<std::size_t>(&path[i])) {
      if (node->kind != Node::Kind::ArrayOfTables)
        return fail("{} does not name an array of tables", describe_path(path, i));
      // An index past the end counts as absent, not as an error, so callers can tell a missing
      // element from a path that does not fit the document.
      if (*index >= node->elements.size()) return static_cast<const Node*>(nullptr);
      node = node->elements[*index].get();
      continue;
    }
    if (node->kind == Node::Kind::ArrayOfTables)
      return fail("{} is an array of tables: give an index", describe_path(path, i));
    if (node->kind == Node::Kind::Value) return fail("{} is not a table", describe_path(path, i));
    node = node->child(std::get<std::string>(path[i]));
    if (!node) return static_cast<const Node*>(nullptr);
  }
  return node;
}

// Describes the first `length` steps, so an error can name just the part of a path that was
// reached. The steps `a`, 2, `b` give `a[2].b`, and a length of 0 gives "the document".
std::string describe_path(const Path& path, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length && i < path.size(); ++i) {
    if (const auto* index = std::get_if<std::size_t>(&path[i])) {
      out += fmt::format("[{}]", *index);
    } else {
      if (!out.empty()) out += '.';
      out += render_key(std::get<std::string>(path[i]));
    }
  }
  return out.empty() ? std::string("the document") : escaped_text(out);
}

// An empty chain gives the statement's own value. Positions are not checked, so the chain must
// come from an index of these same statements.
Value& value_at(std::vector<Statement>& statements, std::size_t statement, const std::vector<std::size_t>& chain) {
  Value* value = &statements[statement].value;
  for (std::size_t entry : chain) value = &value->entries[entry].value;
  return *value;
}

const Value& value_at(const std::vector<Statement>& statements, std::size_t statement,
                      const std::vector<std::size_t>& chain) {
  const Value* value = &statements[statement].value;
  for (std::size_t entry : chain) value = &value->entries[entry].value;
  return *value;
}

Item to_item(const std::vector<Statement>& statements, const Node& node) {
  if (node.is_value_node()) return Item::of(value_at(statements, node.statement, node.chain));
  Item item;
  if (node.kind == Node::Kind::ArrayOfTables) {
    item.kind = ItemKind::ArrayOfTables;
    for (const auto& element : node.elements) item.tables.push_back(to_item(statements, *element));
    return item;
  }
  item.kind = ItemKind::Table;
  for (const auto& [key, child] : node.children) item.entries.push_back(TableEntry{key, to_item(statements, *child)});
  return item;
}

// A table or array of tables as an inline value, for places where headers cannot go.
Value to_inline_value(const Item& item) {
  // Nested tables are converted first, so the result holds no item that would need a header.
  if (item.kind == ItemKind::Value) return item.value;
  if (item.kind == ItemKind::ArrayOfTables) {
    std::vector<Value> elements;
    for (const Item& table : item.tables) elements.push_back(to_inline_value(table));
    return Value::array(std::move(elements));
  }
  std::vector<std::pair<std::string, Value>> entries;
  for (const TableEntry& entry : item.entries) entries.emplace_back(entry.key, to_inline_value(entry.item));
  return Value::inline_table(std::move(entries));
}

// The new entry takes over the spacing after the last one, so the gap before the closing brace
// stays as it was: `{a = 1}` becomes `{a = 1, b = 2}`, without a space at the end.
void add_inline_entry(Value& table, const std::string& key, Value value) {
  InlineEntry entry{" ", {key}, render_key(key), " = ", std::move(value), " "};
  if (!table.entries.empty()) {
    entry.after = table.entries.back().after;
    table.entries.back().after.clear();
  } else {
    table.closing.clear();
  }
  table.entries.push_back(std::move(entry));
}

// Keeps the spacing at both braces: removing the last entry hands its `after` to the one before,
// and removing the first hands its `before` to the next. The index must be in range.
void remove_inline_entry(Value& table, std::size_t index) {
  if (table.entries.size() == 1) {
    table.entries.clear();
    table.closing.clear();
    return;
  }
  if (index + 1 == table.entries.size()) {
    table.entries[index - 1].after = table.entries[index].after;
  } else if (index == 0) {
    table.entries[1].before = table.entries[0].before;
  }
  table.entries.erase(table.entries.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string text_of(const std::vector<Statement>& statements, const std::string& tail) {
  std::string out;
  for (const Statement& statement : statements) {
    out += statement.leading;
    out += statement.key_text;
    if (statement.kind == StatementKind::KeyValue) {
      out += statement.between;
      out += statement.value.render();
    }
    out += statement.trailing;
  }
  out += tail;
  return out;
}

// Returns nothing when the text is accepted. The nesting scan has to come first, since the parser
// recurses with depth: a key of 129 parts exceeds the limit of 128 and is refused before parsing
// starts.
std::optional<ParseError> check_with_reader(std::string_view text) {
  if (auto deep = find_excessive_nesting(text)) return ParseError{deep->description, deep->line, deep->column};
#if TOML_EXCEPTIONS
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& error) {
    return ParseError{std::string(error.description()), error.source().begin.line, error.source().begin.column};
  }
#else
  toml::parse_result result = toml::parse(text);
  if (!result) {
    return ParseError{std::string(result.error().description()), result.error().source().begin.line,
                      result.error().source().begin.column};
  }
#endif
  return std::nullopt;
}

}  // namespace kiv::tomldoc
