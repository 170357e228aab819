#pragma once

// The statement index of a document: the logical tree of keys, tables and arrays of tables
// built over its statements, each node pointing back to the statement it comes from. The
// document's reads and edits find what a path names through it. Internal to tomldoc.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tomldoc/document.h"
#include "util/error.h"

namespace kiv::tomldoc {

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
inline bool has_prefix(const StepPath& pattern, const StepPath& path) {
  if (pattern.size() > path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].key != path[i].key) return false;
    if (pattern[i].index != NONE && pattern[i].index != path[i].index) return false;
  }
  return true;
}

inline std::vector<std::string> keys_of(const StepPath& path, std::size_t from = 0) {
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
  std::size_t statement = NONE;    // header (Header), first pair (Dotted), pair (Value, Inline)
  std::vector<std::size_t> chain;  // inline entry indices from the pair's value to this value
  std::size_t section_depth = 0;   // Dotted: path length of the section the pair is written in;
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

class StatementIndex {
 public:
  explicit StatementIndex(const std::vector<Statement>& statements);

  Node& root() { return root_; }
  const StepPath& path_of(std::size_t statement) const { return paths_[statement]; }

 private:
  [[noreturn]] static void fault(std::size_t statement, std::string message);
  static std::unique_ptr<Node> make(Node::Kind kind, Node::Origin origin, StepPath path, std::size_t statement);
  Node* add_header(std::size_t index, StepPath& section_path);
  void add_pair(std::size_t index, Node& section, const StepPath& section_path);
  void add_value(Node& parent, const std::string& key, const Value& value, std::size_t index,
                 std::vector<std::size_t> chain, const StepPath& path);

  const std::vector<Statement>& statements_;
  Node root_;
  std::vector<StepPath> paths_;
};

// The node at `path`: nullptr when absent; an error when the path cannot name anything.
Result<const Node*> find_node(Node& root, const Path& path);

std::string describe_path(const Path& path, std::size_t length);

Value& value_at(std::vector<Statement>& statements, std::size_t statement, const std::vector<std::size_t>& chain);

const Value& value_at(const std::vector<Statement>& statements, std::size_t statement,
                      const std::vector<std::size_t>& chain);

Item to_item(const std::vector<Statement>& statements, const Node& node);

// A table or array of tables as an inline value, for places where headers cannot go.
Value to_inline_value(const Item& item);

void add_inline_entry(Value& table, const std::string& key, Value value);

void remove_inline_entry(Value& table, std::size_t index);

std::string text_of(const std::vector<Statement>& statements, const std::string& tail);

std::optional<ParseError> check_with_reader(std::string_view text);

}  // namespace kiv::tomldoc
