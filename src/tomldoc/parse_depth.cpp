#include "tomldoc/parse_depth.h"

#include <vector>

#include <fmt/format.h>

namespace kiv {

namespace {

/// A value container that is still open: an array or an inline table.
struct OpenValue {
  char kind;                ///< '[' or '{'
  std::size_t depth;        ///< the level its elements or keys start from
  std::size_t outer_owner;  ///< the owner level to restore when it closes
};

class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  std::optional<NestingViolation> scan() {
    while (position_ < text_.size() && !violation_) {
      if (open_.empty() && !in_value_) {
        scan_line_start();
      } else {
        scan_value_character();
      }
    }
    return violation_;
  }

 private:
  bool at_end() const { return position_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0'; }

  void advance() {
    if (text_[position_] == '\n') {
      ++line_;
      line_start_ = position_ + 1;
    }
    ++position_;
  }

  /// The current place, as a violation found here would report it.
  NestingViolation here(std::string description) const {
    return NestingViolation{line_, position_ - line_start_ + 1, std::move(description)};
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
  }

  void skip_comment() {
    while (!at_end() && peek() != '\n') advance();
  }

  /// Skips one string starting at the current quote, multi-line forms included.
  void skip_string() {
    const char quote = peek();
    const bool multi_line = peek(1) == quote && peek(2) == quote;
    const std::size_t opener = multi_line ? 3 : 1;
    for (std::size_t i = 0; i < opener; ++i) advance();
    while (!at_end()) {
      const char c = peek();
      if (quote == '"' && c == '\\') {
        advance();
        if (!at_end()) advance();
        continue;
      }
      if (!multi_line && c == '\n') return;  // unterminated: the reader reports it
      if (c == quote && (!multi_line || (peek(1) == quote && peek(2) == quote))) {
        for (std::size_t i = 0; i < opener; ++i) advance();
        // A multi-line string may end with up to two more quotes of its content.
        while (multi_line && peek() == quote) advance();
        return;
      }
      advance();
    }
  }

  /// Reads a key (or a header's name) up to one of `stops`, outside strings; returns its
  /// number of dotted parts.
  std::size_t count_key_parts(std::string_view stops) {
    std::size_t parts = 1;
    while (!at_end() && stops.find(peek()) == std::string_view::npos && peek() != '\n') {
      if (peek() == '"' || peek() == '\'') {
        skip_string();
        continue;
      }
      if (peek() == '.') ++parts;
      advance();
    }
    return parts;
  }

  /// Reads the key that starts here, up to one of `stops`, and checks how deep it lands
  /// when its table lies at `base`; returns that depth.
  std::size_t read_key(std::string_view stops, std::size_t base) {
    NestingViolation start = here("");
    const std::size_t parts = count_key_parts(stops);
    if (parts > MAX_TOML_NESTING) {
      start.description = fmt::format("a key has more than {} dotted parts", MAX_TOML_NESTING);
      violation_ = start;
    } else if (base + parts > MAX_TOML_NESTING) {
      start.description = fmt::format("a key nests deeper than {} levels", MAX_TOML_NESTING);
      violation_ = start;
    }
    return base + parts;
  }

  void scan_line_start() {
    skip_blanks();
    if (at_end()) return;
    const char c = peek();
    if (c == '\n' || c == '\r') {
      advance();
      return;
    }
    if (c == '#') {
      skip_comment();
      return;
    }
    if (c == '[') {
      NestingViolation start = here(fmt::format("a table header nests deeper than {} levels", MAX_TOML_NESTING));
      advance();
      if (peek() == '[') advance();
      const std::size_t parts = count_key_parts("]");
      if (parts > MAX_TOML_NESTING) {
        violation_ = start;
        return;
      }
      table_depth_ = parts;
      skip_comment();  // the closing brackets and anything after them on the line
      return;
    }
    owner_ = read_key("=", table_depth_);
    if (!at_end() && peek() == '=') advance();
    in_value_ = true;
    expect_inline_key_ = false;
  }

  void open_value(char kind) {
    const std::size_t depth = kind == '[' ? owner_ + 1 : owner_;
    if (open_.size() + 1 > MAX_TOML_NESTING || depth > MAX_TOML_NESTING) {
      violation_ = here(fmt::format("a value nests deeper than {} levels", MAX_TOML_NESTING));
      return;
    }
    open_.push_back(OpenValue{kind, depth, owner_});
    advance();
    if (kind == '[') owner_ = depth;
    expect_inline_key_ = kind == '{';
  }

  void close_value() {
    if (!open_.empty()) {
      owner_ = open_.back().outer_owner;
      open_.pop_back();
    }
    advance();
    expect_inline_key_ = false;
  }

  void scan_value_character() {
    if (expect_inline_key_) {
      skip_blanks();
      if (at_end()) return;
      if (peek() == '}') {
        close_value();
        return;
      }
      owner_ = read_key("=}", open_.back().depth);
      if (!at_end() && peek() == '=') advance();
      expect_inline_key_ = false;
      return;
    }
    const char c = peek();
    switch (c) {
      case '"':
      case '\'': skip_string(); return;
      case '#': skip_comment(); return;
      case '[':
      case '{': open_value(c); return;
      case ']':
      case '}': close_value(); return;
      case ',':
        advance();
        if (!open_.empty()) {
          if (open_.back().kind == '{') {
            expect_inline_key_ = true;
          } else {
            owner_ = open_.back().depth;
          }
        }
        return;
      case '\n':
        advance();
        if (open_.empty()) in_value_ = false;
        return;
      default: advance(); return;
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t table_depth_ = 0;
  std::size_t owner_ = 0;
  bool in_value_ = false;
  bool expect_inline_key_ = false;
  std::vector<OpenValue> open_;
  std::optional<NestingViolation> violation_;
};

}  // namespace

std::optional<NestingViolation> find_excessive_nesting(std::string_view text) { return NestingScanner(text).scan(); }

}  // namespace kiv
