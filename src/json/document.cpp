/*
 * Turns a JSON text into a tree of Node values in one pass by recursive descent: value() looks at
 * the next byte and hands over to the method for that kind, and array() and object() call value()
 * again for what they hold. The methods share one cursor, index_, and the line bookkeeping that
 * turns a byte offset into a Position. A method for one kind of value starts with the cursor on
 * its first byte and, on success, leaves it just past the last. The first failure travels up
 * unchanged through std::expected, and the partly built tree is dropped.
 */
#include "json/document.h"

#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace kiv::json {

std::string ReadError::display() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

namespace {

// Deeper documents are refused rather than risking the stack on untrusted input.
constexpr std::size_t max_depth = 128;

// Serves a single run, because the cursor is not reset. It keeps a view, so the text must outlive
// it, while the finished tree owns its strings and does not refer to the text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, ReadError> document() {
    Node root;
    if (auto status = value(root, 0); !status) return std::unexpected(status.error());
    skip_whitespace();
    if (!at_end()) return std::unexpected(error_here("trailing characters"));
    return root;
  }

 private:
  using Status = std::expected<void, ReadError>;

  bool at_end() const { return index_ >= text_.size(); }
  // Has no bounds check, so at_end() must be known to be false here.
  char peek() const { return text_[index_]; }

  Position position_of(std::size_t index) const { return Position{line_, index - line_start_ + 1}; }
  ReadError error_at(std::size_t index, std::string_view message) const {
    return ReadError{std::string(message), position_of(index)};
  }
  ReadError error_here(std::string_view message) const { return error_at(index_, message); }
  std::unexpected<ReadError> fail_here(std::string_view message) const { return std::unexpected(error_here(message)); }

  // The one place where lines are counted. That is enough, because a raw newline inside a string
  // or another token is refused. A carriage return does not start a line, so CR LF counts once.
  void skip_whitespace() {
    while (!at_end()) {
      char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = index_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++index_;
    }
  }

  // The depth is the number of containers already open around this value. The root has 0 and each
  // container passes on one more, so 128 nested arrays are read and the 129th is refused.
  Status value(Node& node, std::size_t depth) {
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a value");
    node.start = position_of(index_);
    switch (peek()) {
      case 'n': return literal(node, "null", NodeKind::null, false);
      case 't': return literal(node, "true", NodeKind::boolean, true);
      case 'f': return literal(node, "false", NodeKind::boolean, false);
      case '"': node.kind = NodeKind::string; return string(node.text, node.end);
      case '[': return array(node, depth + 1);
      case '{': return object(node, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(node);
        return fail_here("expected value");
    }
  }

  // Goes byte by byte so that the error stands on the first byte that differs: "nul!" fails at
  // column 4. "nullx" passes here, and the x is then refused by the caller, which wants a
  // separator or the end.
  Status literal(Node& node, std::string_view word, NodeKind kind, bool truth) {
    for (char expected : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() != expected) return fail_here("expected ident");
      ++index_;
    }
    node.kind = kind;
    node.boolean = truth;
    node.end = position_of(index_ - 1);
    return {};
  }

  bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Demands at least one digit, so "1." and "1e+" fail.
  Status digits() {
    if (!digit_here()) return at_end() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
    while (digit_here()) ++index_;
    return {};
  }

  // Checks the grammar but computes no value. The text is kept as written, so no digit is lost
  // before a decoder converts it to the type it needs.
  Status number(Node& node) {
    std::size_t begin = index_;
    if (peek() == '-') ++index_;
    if (!digit_here()) return at_end() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
    if (peek() == '0') {
      ++index_;
      // A leading zero must stand alone: "01" fails at column 2, while "0", "-0" and "0.5" pass.
      if (digit_here()) return fail_here("invalid number");
    } else {
      while (digit_here()) ++index_;
    }
    if (!at_end() && peek() == '.') {
      ++index_;
      if (auto status = digits(); !status) return status;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++index_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++index_;
      if (auto status = digits(); !status) return status;
    }
    node.kind = NodeKind::number;
    node.text = std::string(text_.substr(begin, index_ - begin));
    node.end = position_of(index_ - 1);
    return {};
  }

  // Reads four hexadecimal digits of a \u escape.
  std::expected<unsigned, ReadError> hex4() {
    // Each digit adds four bits: "00e9" runs through 0, 0, 14 and 233. The cursor moves only past
    // accepted digits, so an error points at the bad one.
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("EOF while parsing a string");
      char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail_here("invalid escape");
      }
      code = code * 16 + digit;
      ++index_;
    }
    return code;
  }

  // The lead byte carries the top bits and each following byte six more: 0xE9 becomes C3 A9. The
  // caller has ruled out lone surrogates, and a pair gives at most 0x10FFFF, so four bytes
  // suffice.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  Status unicode_escape(std::string& out) {
    // The cursor is already past the backslash and the u, so two back is the backslash, where
    // surrogate errors are placed.
    std::size_t escape_start = index_ - 2;
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    unsigned code = *first;
    if (code >= 0xDC00 && code <= 0xDFFF)
      return std::unexpected(error_at(escape_start, "lone surrogate in hex escape"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Near the end of the text substr returns fewer than two bytes, which compares unequal, so
      // no separate end check is needed.
      if (text_.substr(index_, 2) != "\\u")
        return std::unexpected(error_at(escape_start, "lone surrogate in hex escape"));
      index_ += 2;
      auto second = hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error_at(escape_start, "lone surrogate in hex escape"));
      }
      // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, code);
    return {};
  }

  Status escape(std::string& out) {
    ++index_;  // the backslash
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = peek();
    // Stepping over the letter first puts unicode_escape() on its first hexadecimal digit; the
    // default case goes one back to point at the letter.
    ++index_;
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': return unicode_escape(out);
      default: return std::unexpected(error_at(index_ - 1, "invalid escape"));
    }
  }

  // Copies one multi-byte UTF-8 sequence, refusing malformed ones.
  Status utf8_sequence(std::string& out) {
    auto lead = static_cast<unsigned char>(peek());
    // Gives 0 for bytes that cannot begin a sequence: continuation bytes, C0 and C1 (overlong
    // forms) and those from F5 up.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    std::string_view sequence = text_.substr(index_, length);
    if (length == 0 || sequence.size() != length || !is_valid_utf8(sequence)) return fail_here("invalid UTF-8");
    out.append(sequence);
    index_ += length;
    return {};
  }

  /// Where the run of plain string bytes (ASCII from 0x20 but '"' and '\\') that goes on at
  /// `from` ends. Whole words without such a byte are skipped at once (a relayed body is a
  /// megabyte of Base64); the byte loop finds the exact end.
  std::size_t plain_run_end(std::size_t from) const {
    // Multiplying ones by a byte repeats it in all eight places; highs picks the top bit of each
    // byte, where the tests below leave their answer.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t word;
    while (from + sizeof word <= text_.size()) {
      // Copied with memcpy because the offset need not be aligned for a 64-bit read.
      std::memcpy(&word, text_.data() + from, sizeof word);
      std::uint64_t quote = word ^ (ones * '"');
      std::uint64_t backslash = word ^ (ones * '\\');
      // Nonzero exactly when some byte is '"' or '\\' (a zero byte after the exclusive or),
      // below 0x20 (the subtraction borrows) or from 0x80 (its high bit).
      std::uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                              ((word - ones * 0x20) & ~word) | word;
      // The bits answer for the word as a whole. A borrow can also mark a neighbour of the byte
      // that matched, so the exact place is left to the byte loop.
      if ((special & highs) != 0) break;
      from += sizeof word;
    }
    while (from < text_.size()) {
      auto next = static_cast<unsigned char>(text_[from]);
      if (next == '"' || next == '\\' || next < 0x20 || next >= 0x80) break;
      ++from;
    }
    return from;
  }

  // Appends to out without clearing it, so callers pass an empty string. The cursor must be on the
  // opening quote.
  Status string(std::string& out, Position& end) {
    ++index_;  // the opening quote
    while (true) {
      if (at_end()) return fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        end = position_of(index_);
        ++index_;
        return {};
      }
      if (c == '\\') {
        if (auto status = escape(out); !status) return status;
      } else if (c < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c >= 0x80) {
        if (auto status = utf8_sequence(out); !status) return status;
      } else {
        // A run of plain ASCII is copied in one go: strings can be megabytes long.
        std::size_t run_end = plain_run_end(index_ + 1);
        out.append(text_.substr(index_, run_end - index_));
        index_ = run_end;
      }
    }
  }

  Status array(Node& node, std::size_t depth) {
    // Tested before the bracket is consumed, so the error points at the bracket that goes too
    // deep.
    if (depth > max_depth) return fail_here("recursion limit exceeded");
    node.kind = NodeKind::array;
    ++index_;
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (peek() != ']') {
      while (true) {
        // The reference stays valid during the recursion, which grows the element's own vectors
        // and not this one.
        Node& element = node.elements.emplace_back();
        if (auto status = value(element, depth); !status) return status;
        skip_whitespace();
        if (at_end()) return fail_here("EOF while parsing a list");
        if (peek() == ']') break;
        if (peek() != ',') return fail_here("expected `,` or `]`");
        ++index_;
        skip_whitespace();
        // Without this check value() would call the bracket "expected value". "[1,]" fails at
        // column 4; a text that ends after the comma is left to value().
        if (!at_end() && peek() == ']') return fail_here("trailing comma");
      }
    }
    node.end = position_of(index_);
    ++index_;
    return {};
  }

  Status object(Node& node, std::size_t depth) {
    if (depth > max_depth) return fail_here("recursion limit exceeded");
    node.kind = NodeKind::object;
    ++index_;
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() != '}') {
      while (true) {
        // Needed on later rounds: after a comma the cursor may be at the end, and peek() would
        // read past it.
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() != '"') return fail_here("key must be a string");
        // Added without a search for an equal key, so repeated keys reach the record readers,
        // which decide about them.
        Member& member = node.members.emplace_back();
        if (auto status = string(member.key, member.key_end); !status) return status;
        skip_whitespace();
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() != ':') return fail_here("expected `:`");
        ++index_;
        if (auto status = value(member.value, depth); !status) return status;
        skip_whitespace();
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() == '}') break;
        if (peek() != ',') return fail_here("expected `,` or `}`");
        ++index_;
        skip_whitespace();
        if (!at_end() && peek() == '}') return fail_here("trailing comma");
      }
    }
    node.end = position_of(index_);
    ++index_;
    return {};
  }

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t line_ = 1;
  // Offset of the first byte of the current line; columns are measured from it.
  std::size_t line_start_ = 0;
};

}  // namespace

std::expected<Node, ReadError> parse_document(std::string_view text) { return Parser(text).document(); }

}  // namespace kiv::json
