#include "tomldoc/document.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>
#include "util/toml_library.h"

#include "tomldoc/parse_depth.h"
#include "tomldoc/syntax.h"
#include "util/display_text.h"

namespace kiv::tomldoc {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

using Statement = Document::Statement;
using StatementKind = Document::Statement::Kind;

// A resolved step: a key, and for a table of an array of tables its index.
struct Step {
  std::string key;
  std::size_t index = NONE;
};
using StepPath = std::vector<Step>;

// `pattern` is a prefix of `path`; a pattern step without an index matches every index.
bool has_prefix(const StepPath& pattern, const StepPath& path) {
  if (pattern.size() > path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].key != path[i].key) return false;
    if (pattern[i].index != NONE && pattern[i].index != path[i].index) return false;
  }
  return true;
}

std::vector<std::string> keys_of(const StepPath& path, std::size_t from = 0) {
  std::vector<std::string> keys;
  for (std::size_t i = from; i < path.size(); ++i) keys.push_back(path[i].key);
  return keys;
}

// The logical tree of a document, rebuilt for each operation; nodes point back into the
// statements they come from.
struct Node {
  enum class Kind { Table, ArrayOfTables, Value };
  enum class Origin { Root, Header, Implicit, Dotted, Inline, InlineDotted };
  Kind kind = Kind::Table;
  Origin origin = Origin::Root;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;
  std::map<std::string, std::size_t, std::less<>> child_index;
  std::vector<std::unique_ptr<Node>> elements;
  std::size_t statement = NONE;     // header (Header), first pair (Dotted), pair (Value, Inline)
  std::vector<std::size_t> chain;   // inline entry indices from the pair's value to this value
  std::size_t section_depth = 0;    // Dotted: path length of the section the pair is written in;
                                    // InlineDotted: path length of the inline table it is in
  StepPath path;

  Node* child(std::string_view key) const {
    auto found = child_index.find(key);
    return found == child_index.end() ? nullptr : children[found->second].second.get();
  }
  Node* add_child(const std::string& key, std::unique_ptr<Node> node) {
    child_index.emplace(key, children.size());
    children.emplace_back(key, std::move(node));
    return children.back().second.get();
  }
  bool is_value_node() const { return kind == Kind::Value || origin == Origin::Inline; }
};

struct BuildFault {
  std::size_t statement;
  std::string message;
};

class Tree {
 public:
  explicit Tree(const std::vector<Statement>& statements) : statements_(statements) {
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

  Node& root() { return root_; }
  const StepPath& path_of(std::size_t statement) const { return paths_[statement]; }

 private:
  [[noreturn]] static void fault(std::size_t statement, std::string message) {
    throw BuildFault{statement, std::move(message)};
  }

  static std::unique_ptr<Node> make(Node::Kind kind, Node::Origin origin, StepPath path, std::size_t statement) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->origin = origin;
    node->path = std::move(path);
    node->statement = statement;
    return node;
  }

  Node* add_header(std::size_t index, StepPath& section_path) {
    const Statement& statement = statements_[index];
    Node* node = &root_;
    StepPath path;
    for (std::size_t part = 0; part + 1 < statement.key.size(); ++part) {
      const std::string& key = statement.key[part];
      path.push_back(Step{key});
      Node* next = node->child(key);
      if (!next) next = node->add_child(key, make(Node::Kind::Table, Node::Origin::Implicit, path, NONE));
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
    path.back().index = existing->elements.size();
    existing->elements.push_back(make(Node::Kind::Table, Node::Origin::Header, path, index));
    section_path = path;
    return existing->elements.back().get();
  }

  void add_pair(std::size_t index, Node& section, const StepPath& section_path) {
    const Statement& statement = statements_[index];
    Node* node = &section;
    StepPath path = section_path;
    for (std::size_t part = 0; part + 1 < statement.key.size(); ++part) {
      const std::string& key = statement.key[part];
      path.push_back(Step{key});
      Node* next = node->child(key);
      if (!next) {
        next = node->add_child(key, make(Node::Kind::Table, Node::Origin::Dotted, path, index));
        next->section_depth = section_path.size();
      } else if (next->kind != Node::Kind::Table || next->origin != Node::Origin::Dotted) {
        fault(index, "a dotted key extends a value or a table defined elsewhere");
      }
      node = next;
    }
    const std::string& last = statement.key.back();
    path.push_back(Step{last});
    if (node->child(last)) fault(index, "a key is defined twice");
    paths_[index] = path;
    add_value(*node, last, statement.value, index, {}, path);
  }

  void add_value(Node& parent, const std::string& key, const Value& value, std::size_t index,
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
          next = node->add_child(inline_entry.key[part], make(Node::Kind::Table, Node::Origin::InlineDotted, inner, index));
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

  const std::vector<Statement>& statements_;
  Node root_;
  std::vector<StepPath> paths_;
};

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

}  // namespace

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

bool Item::is_table_like() const { return kind == ItemKind::Table || (kind == ItemKind::Value && value.is_inline_table()); }

namespace {

void insert_dotted(std::vector<TableEntry>& entries, const std::vector<std::string>& key, std::size_t part,
                   const Value& value) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const TableEntry& e) { return e.key == key[part]; });
  if (part + 1 == key.size()) {
    if (found == entries.end()) entries.push_back(TableEntry{key[part], Item::of(value)});
    return;
  }
  if (found == entries.end()) {
    entries.push_back(TableEntry{key[part], Item::table()});
    found = entries.end() - 1;
  }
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
class Editor {
 public:
  explicit Editor(Document& document) : document_(document), statements_(document.statements_) {}

  // The node at `path`: nullptr when absent; an error when the path cannot name anything.
  static Result<const Node*> find(Node& root, const Path& path) {
    const Node* node = &root;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (const auto* index = std::get_if<std::size_t>(&path[i])) {
        if (node->kind != Node::Kind::ArrayOfTables) return fail("{} does not name an array of tables", describe(path, i));
        if (*index >= node->elements.size()) return static_cast<const Node*>(nullptr);
        node = node->elements[*index].get();
        continue;
      }
      if (node->kind == Node::Kind::ArrayOfTables) return fail("{} is an array of tables: give an index", describe(path, i));
      if (node->kind == Node::Kind::Value) return fail("{} is not a table", describe(path, i));
      node = node->child(std::get<std::string>(path[i]));
      if (!node) return static_cast<const Node*>(nullptr);
    }
    return node;
  }

  static std::string describe(const Path& path, std::size_t length) {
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

  Result<void> set(const Path& path, const Item& item) {
    if (path.empty() || !std::holds_alternative<std::string>(path.back())) {
      return fail("{}: a value is set under a key", describe(path, path.size()));
    }
    const std::string& key = std::get<std::string>(path.back());
    const Path parent_path(path.begin(), path.end() - 1);
    bool replaced = false;
    {
      Tree tree(statements_);
      auto parent = find(tree.root(), parent_path);
      if (!parent) return std::unexpected(parent.error());
      if (!*parent) {
        if (!std::holds_alternative<std::string>(parent_path.back())) {
          return fail("{} has no table at that index", describe(parent_path, parent_path.size()));
        }
        if (auto created = set(parent_path, Item::table()); !created) return created;
        return set(path, item);
      }
      if ((*parent)->kind == Node::Kind::Value) return fail("{} is not a table", describe(parent_path, parent_path.size()));
      if ((*parent)->kind == Node::Kind::ArrayOfTables) {
        return fail("{} is an array of tables: give an index", describe(parent_path, parent_path.size()));
      }
      const Node* existing = (*parent)->child(key);
      if (existing && existing->is_value_node() && item.kind == ItemKind::Value) {
        value_at(statements_, existing->statement, existing->chain) = item.value;
        return {};
      }
      replaced = existing != nullptr;
    }
    if (replaced) {
      // Removing may take a table written only through this key with it; start over.
      remove(path);
      return set(path, item);
    }
    Tree tree(statements_);
    auto parent = find(tree.root(), parent_path);
    if (!parent || !*parent) return fail("{} could not be reached", describe(parent_path, parent_path.size()));
    return append(**parent, tree, key, item);
  }

  bool remove(const Path& path) {
    Tree tree(statements_);
    auto found = find(tree.root(), path);
    if (!found || !*found || path.empty()) return false;
    const Node& node = **found;
    if (node.origin == Node::Origin::Inline && !node.chain.empty()) {
      std::vector<std::size_t> container(node.chain.begin(), node.chain.end() - 1);
      remove_inline_entry(value_at(statements_, node.statement, container), node.chain.back());
      return true;
    }
    if (node.origin == Node::Origin::InlineDotted) {
      Value& container = value_at(statements_, node.statement, node.chain);
      const std::vector<std::string> prefix = keys_of(node.path, node.section_depth);
      for (std::size_t i = container.entries.size(); i-- > 0;) {
        const auto& key = container.entries[i].key;
        if (key.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin())) {
          remove_inline_entry(container, i);
        }
      }
      return true;
    }
    bool removed = false;
    for (std::size_t i = statements_.size(); i-- > 0;) {
      if (has_prefix(node.path, tree.path_of(i))) {
        statements_.erase(statements_.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
      }
    }
    return removed;
  }

  Result<void> append_table(const Path& array, const Item& table) {
    if (array.empty() || !std::holds_alternative<std::string>(array.back())) {
      return fail("{}: an array of tables is named by a key", describe(array, array.size()));
    }
    Tree tree(statements_);
    auto found = find(tree.root(), array);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      Item array_item;
      array_item.kind = ItemKind::ArrayOfTables;
      array_item.tables.push_back(table);
      return set(array, array_item);
    }
    const Node& node = **found;
    if (node.kind != Node::Kind::ArrayOfTables) {
      return fail("{} is not an array of tables", describe(array, array.size()));
    }
    const Node& last = *node.elements.back();
    const std::size_t at = extent_end(tree, last.statement, last.path);
    std::vector<Statement> added;
    emit_table(added, keys_of(node.path), table, true);
    insert(at, std::move(added), true);
    return {};
  }

  bool remove_table(const Path& array, std::size_t index) {
    Path element = array;
    element.emplace_back(index);
    Tree tree(statements_);
    auto found = find(tree.root(), element);
    if (!found || !*found || array.empty()) return false;
    return remove(element);
  }

 private:
  // The end of a header's own section and the sections under it.
  std::size_t extent_end(Tree& tree, std::size_t header, const StepPath& path) const {
    std::size_t at = header + 1;
    while (at < statements_.size() &&
           (statements_[at].kind == StatementKind::KeyValue || has_prefix(path, tree.path_of(at)))) {
      ++at;
    }
    return at;
  }

  std::size_t section_end(std::size_t header) const {
    std::size_t at = header == NONE ? 0 : header + 1;
    while (at < statements_.size() && statements_[at].kind == StatementKind::KeyValue) ++at;
    return at;
  }

  // The indentation of the pair before `at` in the same section, for a new pair.
  std::string indentation_before(std::size_t at) const {
    if (at == 0 || statements_[at - 1].kind != StatementKind::KeyValue) return "";
    const std::string& leading = statements_[at - 1].leading;
    const std::size_t line_start = leading.find_last_of('\n');
    const std::string last = leading.substr(line_start == std::string::npos ? 0 : line_start + 1);
    return last.find_first_not_of(" \t") == std::string::npos ? last : "";
  }

  Statement pair(std::vector<std::string> key, Value value, std::string indent) const {
    Statement statement;
    statement.kind = StatementKind::KeyValue;
    statement.leading = std::move(indent);
    statement.key_text = render_dotted_key(key);
    statement.key = std::move(key);
    statement.between = " = ";
    statement.value = std::move(value);
    statement.trailing = newline_;
    return statement;
  }

  void emit_table(std::vector<Statement>& out, const std::vector<std::string>& key, const Item& table, bool element) const {
    Statement header;
    header.kind = element ? StatementKind::ArrayTable : StatementKind::Table;
    header.key = key;
    header.key_text = element ? "[[" + render_dotted_key(key) + "]]" : "[" + render_dotted_key(key) + "]";
    header.leading = out.empty() ? "" : newline_;
    header.trailing = newline_;
    out.push_back(std::move(header));
    for (const TableEntry& entry : table.entries) {
      if (entry.item.kind == ItemKind::Value) out.push_back(pair({entry.key}, entry.item.value, ""));
    }
    for (const TableEntry& entry : table.entries) {
      std::vector<std::string> inner = key;
      inner.push_back(entry.key);
      if (entry.item.kind == ItemKind::Table) emit_table(out, inner, entry.item, false);
      if (entry.item.kind == ItemKind::ArrayOfTables) {
        for (const Item& element_table : entry.item.tables) emit_table(out, inner, element_table, true);
      }
    }
  }

  // Inserts statements at `at`, making sure the text before them ends a line; new headers get
  // a blank line before them unless one is there already or they start the document.
  void insert(std::size_t at, std::vector<Statement> added, bool headers) {
    if (added.empty()) return;
    std::string* before = nullptr;
    if (at == statements_.size() && !document_.tail_.empty()) {
      before = &document_.tail_;
    } else if (at > 0) {
      before = &statements_[at - 1].trailing;
    }
    // Only the last line of a file may lack its line break; the new lines come after it.
    const bool is_tail = before == &document_.tail_;
    if (before && (is_tail ? !before->empty() : true) && !before->ends_with('\n')) *before += newline_;
    if (headers) {
      std::string text = text_of(std::vector<Statement>(statements_.begin(), statements_.begin() + static_cast<std::ptrdiff_t>(at)),
                                 at == statements_.size() ? document_.tail_ : std::string());
      const bool separated = text.empty() || text.ends_with("\n\n") || text.ends_with("\r\n\r\n");
      if (!separated) added.front().leading = newline_ + added.front().leading;
    }
    if (at == statements_.size()) {
      added.front().leading = document_.tail_ + added.front().leading;
      document_.tail_.clear();
    }
    statements_.insert(statements_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
  }

  Result<void> append(const Node& parent, Tree& tree, const std::string& key, const Item& item) {
    if (parent.origin == Node::Origin::InlineDotted) {
      return fail("{} is written as a dotted key inside an inline table and cannot take new keys",
                  escaped_text(render_dotted_key(keys_of(parent.path))));
    }
    if (parent.origin == Node::Origin::Inline) {
      add_inline_entry(value_at(statements_, parent.statement, parent.chain), key, to_inline_value(item));
      return {};
    }
    if (parent.kind == Node::Kind::ArrayOfTables || parent.kind == Node::Kind::Value) {
      return fail("{} is not a table", escaped_text(render_dotted_key(keys_of(parent.path))));
    }
    if (item.kind == ItemKind::Value || parent.origin == Node::Origin::Dotted) {
      return append_pair(parent, tree, key, to_inline_value(item));
    }
    std::vector<std::string> path = keys_of(parent.path);
    path.push_back(key);
    std::vector<Statement> added;
    if (item.kind == ItemKind::Table) {
      emit_table(added, path, item, false);
    } else {
      for (const Item& table : item.tables) emit_table(added, path, table, true);
      if (item.tables.empty()) return append_pair(parent, tree, key, Value::array({}));
    }
    insert(header_position(parent, tree), std::move(added), true);
    return {};
  }

  // Where new headers under `parent` go: after its own sections, or at the end of the document.
  std::size_t header_position(const Node& parent, Tree& tree) const {
    if (parent.origin == Node::Origin::Root) return statements_.size();
    if (parent.origin == Node::Origin::Header) return extent_end(tree, parent.statement, parent.path);
    std::size_t last = 0;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      if (has_prefix(parent.path, tree.path_of(i))) last = i + 1;
    }
    return last;
  }

  Result<void> append_pair(const Node& parent, Tree& tree, const std::string& key, Value value) {
    switch (parent.origin) {
      case Node::Origin::Root: {
        const std::size_t at = section_end(NONE);
        std::vector<Statement> added{pair({key}, std::move(value), indentation_before(at))};
        insert(at, std::move(added), false);
        return {};
      }
      case Node::Origin::Header: {
        const std::size_t at = section_end(parent.statement);
        std::vector<Statement> added{pair({key}, std::move(value), indentation_before(at))};
        insert(at, std::move(added), false);
        return {};
      }
      case Node::Origin::Dotted: {
        std::size_t at = 0;
        for (std::size_t i = 0; i < statements_.size(); ++i) {
          if (statements_[i].kind == StatementKind::KeyValue && has_prefix(parent.path, tree.path_of(i))) at = i + 1;
        }
        std::vector<std::string> relative = keys_of(parent.path, parent.section_depth);
        relative.push_back(key);
        std::vector<Statement> added{pair(std::move(relative), std::move(value), indentation_before(at))};
        insert(at, std::move(added), false);
        return {};
      }
      case Node::Origin::Implicit: {
        // Give the table its own header just before its first sub-table.
        std::size_t at = statements_.size();
        for (std::size_t i = 0; i < statements_.size(); ++i) {
          if (has_prefix(parent.path, tree.path_of(i))) {
            at = i;
            break;
          }
        }
        std::vector<Statement> added;
        Item table;
        table.entries.push_back(TableEntry{key, Item::of(std::move(value))});
        emit_table(added, keys_of(parent.path), table, false);
        insert(at, std::move(added), true);
        return {};
      }
      default:
        return fail("{} cannot take new keys", escaped_text(render_dotted_key(keys_of(parent.path))));
    }
  }

 public:
  std::string newline_ = "\n";

 private:
  Document& document_;
  std::vector<Statement>& statements_;
};

namespace {

// Runs an edit and keeps it only when the TOML reader accepts the result; otherwise the
// document is restored and the edit reported as refused.
template <typename Edit>
auto checked_edit(Document& document, std::vector<Statement>& statements, std::string& tail, Edit edit)
    -> decltype(edit()) {
  const std::vector<Statement> saved_statements = statements;
  const std::string saved_tail = tail;
  auto restore = [&] {
    statements = saved_statements;
    tail = saved_tail;
  };
  try {
    auto result = edit();
    if (auto problem = check_with_reader(document.render())) {
      restore();
      if constexpr (std::is_same_v<decltype(result), bool>) {
        return false;
      } else {
        return fail("the edit would make the document invalid: {}", problem->display());
      }
    }
    if constexpr (!std::is_same_v<decltype(result), bool>) {
      if (!result) restore();
    }
    return result;
  } catch (const BuildFault& fault) {
    restore();
    if constexpr (std::is_same_v<decltype(edit()), bool>) {
      return false;
    } else {
      return fail("the document's structure is not understood: {}", fault.message);
    }
  }
}

}  // namespace

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  if (auto problem = check_with_reader(text)) return std::unexpected(std::move(*problem));
  Document document;
  try {
    read_statements(text, document.statements_, document.tail_);
    Tree tree(document.statements_);
  } catch (const SyntaxFault& fault) {
    auto [line, column] = line_and_column(text, fault.offset);
    return std::unexpected(ParseError{fault.message, line, column});
  } catch (const BuildFault& fault) {
    return std::unexpected(ParseError{fault.message, 1, 1});
  }
  if (document.render() != text) return std::unexpected(ParseError{"the layout of the document could not be kept", 1, 1});
  return document;
}

std::string Document::render() const { return text_of(statements_, tail_); }

bool Document::empty() const { return statements_.empty(); }

std::optional<Item> Document::get(const Path& path) const {
  try {
    Tree tree(statements_);
    auto found = Editor::find(tree.root(), path);
    if (!found || !*found) return std::nullopt;
    return to_item(statements_, **found);
  } catch (const BuildFault&) {
    return std::nullopt;
  }
}

namespace {
std::string newline_of(const std::string& text) {
  const std::size_t first = text.find('\n');
  return first != std::string::npos && first > 0 && text[first - 1] == '\r' ? "\r\n" : "\n";
}
}  // namespace

Result<void> Document::set(const Path& path, const Item& item) {
  return checked_edit(*this, statements_, tail_, [&]() -> Result<void> {
    Editor editor(*this);
    editor.newline_ = newline_of(render());
    return editor.set(path, item);
  });
}

bool Document::remove(const Path& path) {
  return checked_edit(*this, statements_, tail_, [&]() -> bool { return Editor(*this).remove(path); });
}

Result<void> Document::append_table(const Path& array, const Item& table) {
  return checked_edit(*this, statements_, tail_, [&]() -> Result<void> {
    Editor editor(*this);
    editor.newline_ = newline_of(render());
    return editor.append_table(array, table);
  });
}

bool Document::remove_table(const Path& array, std::size_t index) {
  return checked_edit(*this, statements_, tail_, [&]() -> bool { return Editor(*this).remove_table(array, index); });
}

std::expected<Value, ParseError> parse_value(std::string_view text) {
  const std::string document = "value = " + std::string(text);
  if (auto problem = check_with_reader(document)) {
    if (problem->line == 1 && problem->column > 8) problem->column -= 8;
    return std::unexpected(std::move(*problem));
  }
  try {
    return read_single_value(text);
  } catch (const SyntaxFault& fault) {
    auto [line, column] = line_and_column(text, fault.offset);
    return std::unexpected(ParseError{fault.message, line, column});
  }
}

}  // namespace kiv::tomldoc
