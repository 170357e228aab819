/*
 * Changes a TOML document by splicing its list of statements, so text an edit does not touch keeps
 * its spacing and comments. A public `Document` call goes through `checked_edit`, which copies the
 * statements and the tail, runs a `DocumentEditor`, renders the outcome and puts the copy back if
 * it is refused. The editor looks paths up in a `StatementIndex`, and the origin of the node found
 * there decides whether a header, a pair or an inline entry is written. An index describes the
 * statements as they were when it was built, so it must be rebuilt once they have changed.
 */
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tomldoc/document.h"
#include "tomldoc/statement_index.h"
#include "tomldoc/syntax.h"
#include "util/display_text.h"

// The edits of a document: each rewrites only the statements of what it changes, and is kept
// only when the TOML reader accepts the result.

namespace kiv::tomldoc {

// Carries out the edits on the statements of one document.
class DocumentEditor {
 public:
  explicit DocumentEditor(Document& document) : document_(document), statements_(document.statements_) {}

  // Overwrites a value in place, removes a clashing entry and starts again, or appends a new one.
  // Missing parent tables are made by recursion: for `a.b.c` in an empty document, `[a]` is
  // appended, then `[a.b]`, and then the pair `c` goes under it.
  Result<void> set(const Path& path, const Item& item) {
    if (path.empty() || !std::holds_alternative<std::string>(path.back())) {
      return fail("{}: a value is set under a key", describe_path(path, path.size()));
    }
    const std::string& key = std::get<std::string>(path.back());
    const Path parent_path(path.begin(), path.end() - 1);
    bool replaced = false;
    {
      StatementIndex tree(statements_);
      auto parent = find_node(tree.root(), parent_path);
      if (!parent) return std::unexpected(parent.error());
      // An empty parent path finds the root, so an absent parent has at least one step and
      // `back()` has something to read.
      if (!*parent) {
        if (!std::holds_alternative<std::string>(parent_path.back())) {
          return fail("{} has no table at that index", describe_path(parent_path, parent_path.size()));
        }
        if (auto created = set(parent_path, Item::table()); !created) return created;
        return set(path, item);
      }
      if ((*parent)->kind == Node::Kind::Value)
        return fail("{} is not a table", describe_path(parent_path, parent_path.size()));
      if ((*parent)->kind == Node::Kind::ArrayOfTables) {
        return fail("{} is an array of tables: give an index", describe_path(parent_path, parent_path.size()));
      }
      const Node* existing = (*parent)->child(key);
      // Assigning just the value keeps the indentation, the spelling of the key and the trailing
      // text of the statement around it.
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
    StatementIndex tree(statements_);
    auto parent = find_node(tree.root(), parent_path);
    if (!parent || !*parent) return fail("{} could not be reached", describe_path(parent_path, parent_path.size()));
    return append(**parent, tree, key, item);
  }

  bool remove(const Path& path) {
    StatementIndex tree(statements_);
    auto found = find_node(tree.root(), path);
    if (!found || !*found || path.empty()) return false;
    const Node& node = **found;
    // The last number in the chain is the entry's position in its inline table, and the numbers
    // before it lead to that table. A value written directly after a statement's key has an empty
    // chain and goes below with its statement.
    if (node.origin == Node::Origin::Inline && !node.chain.empty()) {
      std::vector<std::size_t> container(node.chain.begin(), node.chain.end() - 1);
      remove_inline_entry(value_at(statements_, node.statement, container), node.chain.back());
      return true;
    }
    if (node.origin == Node::Origin::InlineDotted) {
      Value& container = value_at(statements_, node.statement, node.chain);
      // Several entries can share a dotted prefix, so here `chain` leads to the inline table
      // itself. In `t = { a.b = 1, a.c = 2, d = 3 }` the node `t.a` has section depth 1, so the
      // prefix is `a`; entries 1 and 0 go and `d` stays.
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
    // Going backwards keeps `i` in step with the paths in `tree`, which were taken before the
    // first erasure. A header's path is a prefix of the paths of its pairs and sub-tables, so they
    // go with it.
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
      return fail("{}: an array of tables is named by a key", describe_path(array, array.size()));
    }
    StatementIndex tree(statements_);
    auto found = find_node(tree.root(), array);
    if (!found) return std::unexpected(found.error());
    // An absent array is created with one element. Under an inline or dotted parent it becomes an
    // inline array, which the index treats as a plain value, so appending to it later is refused.
    if (!*found) {
      Item array_item;
      array_item.kind = ItemKind::ArrayOfTables;
      array_item.tables.push_back(table);
      return set(array, array_item);
    }
    const Node& node = **found;
    if (node.kind != Node::Kind::ArrayOfTables) {
      return fail("{} is not an array of tables", describe_path(array, array.size()));
    }
    // `add_header` gives an array its first element on creation, so there is a last one. The new
    // header carries no index: its place attaches it, after the last element's sub-tables and
    // before the next element of an outer array.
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
    StatementIndex tree(statements_);
    auto found = find_node(tree.root(), element);
    if (!found || !*found || array.empty()) return false;
    return remove(element);
  }

 private:
  // The end of a header's own section and the sections under it.
  std::size_t extent_end(StatementIndex& tree, std::size_t header, const StepPath& path) const {
    // Pairs are passed without a look at their path, since they belong to the header passed before
    // them. With `[[a]]`, `x`, `[a.b]`, `y`, `[c]` at positions 0 to 4, the scan from 0 stops at
    // 4.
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
    // The leading text may also hold blank lines and comments, so the part after its last line
    // break counts: a comment line followed by two spaces gives two spaces.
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

  void emit_table(std::vector<Statement>& out, const std::vector<std::string>& key, const Item& table,
                  bool element) const {
    Statement header;
    header.kind = element ? StatementKind::ArrayTable : StatementKind::Table;
    header.key = key;
    header.key_text = element ? "[[" + render_dotted_key(key) + "]]" : "[" + render_dotted_key(key) + "]";
    header.leading = out.empty() ? "" : newline_;
    header.trailing = newline_;
    out.push_back(std::move(header));
    // Values come before sub-tables because in TOML a pair belongs to the nearest header above it:
    // written after `[a.b]`, a value of `a` would land in `a.b`.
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
      // This has to follow the line break added above. A document holding just `a = 1` without a
      // line break has one by now but no blank line, so the header gets a second break in front.
      std::string text =
          text_of(std::vector<Statement>(statements_.begin(), statements_.begin() + static_cast<std::ptrdiff_t>(at)),
                  at == statements_.size() ? document_.tail_ : std::string());
      const bool separated = text.empty() || text.ends_with("\n\n") || text.ends_with("\r\n\r\n");
      if (!separated) added.front().leading = newline_ + added.front().leading;
    }
    if (at == statements_.size()) {
      // The tail follows the last statement, so statements added at the end take it over as
      // leading text; otherwise a closing comment would slide below them.
      added.front().leading = document_.tail_ + added.front().leading;
      document_.tail_.clear();
    }
    statements_.insert(statements_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
  }

  Result<void> append(const Node& parent, StatementIndex& tree, const std::string& key, const Item& item) {
    if (parent.origin == Node::Origin::InlineDotted) {
      return fail("{} is written as a dotted key inside an inline table and cannot take new keys",
                  escaped_text(render_dotted_key(keys_of(parent.path))));
    }
    // `set` has already turned down plain values, whose nodes share this origin, so an inline
    // table arrives here and its new entry must be inline too.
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
      // No header can express an array of zero tables, so an empty one is written as a pair with
      // an empty array.
      if (item.tables.empty()) return append_pair(parent, tree, key, Value::array({}));
    }
    insert(header_position(parent, tree), std::move(added), true);
    return {};
  }

  // Where new headers under `parent` go: after its own sections, or at the end of the document.
  std::size_t header_position(const Node& parent, StatementIndex& tree) const {
    if (parent.origin == Node::Origin::Root) return statements_.size();
    if (parent.origin == Node::Origin::Header) return extent_end(tree, parent.statement, parent.path);
    // An implicit table has no header to start from, so the position comes from the last statement
    // whose path lies under it.
    std::size_t last = 0;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      if (has_prefix(parent.path, tree.path_of(i))) last = i + 1;
    }
    return last;
  }

  Result<void> append_pair(const Node& parent, StatementIndex& tree, const std::string& key, Value value) {
    switch (parent.origin) {
      case Node::Origin::Root: {
        // Root pairs must stand above the first header. In `a = 1`, `[t]`, `b = 2` this gives
        // position 1; at the end, the new pair would belong to `t`.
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
        // The key is written relative to its section. With `a.b = 1` under `[s]`, the node `s.a`
        // has section depth 1, so adding `c` gives the key `a.c`, not `s.a.c`.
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
        // Adding `x` to `a` when the document has just `[a.b]` puts `[a]` and `x` above it, after
        // which the index sees `a` with its own header.
        std::vector<Statement> added;
        Item table;
        table.entries.push_back(TableEntry{key, Item::of(std::move(value))});
        emit_table(added, keys_of(parent.path), table, false);
        insert(at, std::move(added), true);
        return {};
      }
      default: return fail("{} cannot take new keys", escaped_text(render_dotted_key(keys_of(parent.path))));
    }
  }

 public:
  // The line break for new text, to be assigned before an edit that adds some; removals write none
  // and leave the default.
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
      // A failed edit can stop halfway. Setting `t.a.b` to a table in `t = { a.b = 1, a.c = 2 }`
      // first removes `a.b`; the retry then finds `t.a` still written through `a.c` and refuses
      // it, so the removed entry must come back.
      if (!result) restore();
    }
    return result;
  } catch (const BuildFault& fault) {
    // Building a `StatementIndex` throws this, and `set` builds new ones between its steps, so
    // changes may already have been made.
    restore();
    if constexpr (std::is_same_v<decltype(edit()), bool>) {
      return false;
    } else {
      return fail("the document's structure is not understood: {}", fault.message);
    }
  }
}

}  // namespace

namespace {
std::string newline_of(const std::string& text) {
  // The first line break decides for the whole document, even if later ones differ; a text without
  // one gets a plain line feed.
  const std::size_t first = text.find('\n');
  return first != std::string::npos && first > 0 && text[first - 1] == '\r' ? "\r\n" : "\n";
}
}  // namespace

Result<void> Document::set(const Path& path, const Item& item) {
  return checked_edit(*this, statements_, tail_, [&]() -> Result<void> {
    DocumentEditor editor(*this);
    editor.newline_ = newline_of(render());
    return editor.set(path, item);
  });
}

bool Document::remove(const Path& path) {
  return checked_edit(*this, statements_, tail_, [&]() -> bool { return DocumentEditor(*this).remove(path); });
}

Result<void> Document::append_table(const Path& array, const Item& table) {
  return checked_edit(*this, statements_, tail_, [&]() -> Result<void> {
    DocumentEditor editor(*this);
    editor.newline_ = newline_of(render());
    return editor.append_table(array, table);
  });
}

bool Document::remove_table(const Path& array, std::size_t index) {
  return checked_edit(*this, statements_, tail_,
                      [&]() -> bool { return DocumentEditor(*this).remove_table(array, index); });
}

}  // namespace kiv::tomldoc
