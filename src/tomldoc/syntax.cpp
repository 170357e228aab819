/*
 * Splits TOML text by recursive descent into statements and values, keeping the source spelling
 * beside the decoded contents. One Reader holds the text and a cursor its methods share:
 * statements() loops over leading trivia, a header or a key/value pair, and the rest of the line,
 * while value() picks a method by the first character and recurses through array() and
 * inline_table(). Blanks and comments are stored next to the part they touch, so rendering can put
 * the text back together. A failure throws SyntaxFault at the cursor's offset.
 */
#include "tomldoc/syntax.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kiv::tomldoc {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes of multi-byte UTF-8
// characters are refused. scalar() also builds its tokens on this set.
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The ranges pick one to four bytes: U+00E9 takes the second branch and gives 0xC3 0xA9.
// Surrogates and codes above 0x10FFFF are not checked here; hex_escape() rejects them before
// calling.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The key, string and value methods start with position_ on the first character of their construct
// and leave it just past the last. text_ is only a view, so the caller's text must outlive the
// Reader, while the results own copies.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void statements(std::vector<Document::Statement>& out, std::string& tail) {
    std::string bom;
    // A byte order mark is kept as part of the first leading text, or of the tail when there are
    // no statements. The cursor starts after it, yet fault offsets still count its three bytes.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      bom = "\xEF\xBB\xBF";
      position_ = 3;
    }
    while (true) {
      std::string leading = bom + trivia(true);
      // Cleared after the first round, otherwise each later statement would get the mark again.
      bom.clear();
      if (at_end()) {
        tail = std::move(leading);
        return;
      }
      Document::Statement statement;
      statement.leading = std::move(leading);
      const std::size_t start = position_;
      if (peek() == '[') {
        // Two adjacent brackets open an array of tables. For "[[ a.b ]]" the key becomes {"a",
        // "b"} and key_text keeps the whole header, brackets and inner blanks included.
        const bool array = peek(1) == '[';
        statement.kind = array ? Document::Statement::Kind::ArrayTable : Document::Statement::Kind::Table;
        position_ += array ? 2 : 1;
        spaces();
        statement.key = key();
        spaces();
        expect(']');
        // No blanks are skipped between the two closing brackets, so "] ]" faults here.
        if (array) expect(']');
        statement.key_text = std::string(text_.substr(start, position_ - start));
      } else {
        statement.kind = Document::Statement::Kind::KeyValue;
        statement.key = key();
        statement.key_text = std::string(text_.substr(start, position_ - start));
        const std::size_t between_start = position_;
        spaces();
        expect('=');
        spaces();
        statement.between = std::string(text_.substr(between_start, position_ - between_start));
        statement.value = value();
      }
      // Takes the line break too, so the next statement's leading text begins at the start of a
      // line.
      statement.trailing = line_end();
      out.push_back(std::move(statement));
    }
  }

  // Only blanks may come before the value, but comments and line breaks may follow it. The text
  // around the value is dropped, and an empty input faults in value().
  Value single_value() {
    spaces();
    Value result = value();
    trivia(true);
    if (!at_end()) fault("unexpected text after the value");
    return result;
  }

 private:
  [[noreturn]] void fault(std::string message) const { throw SyntaxFault{position_, std::move(message)}; }

  bool at_end() const { return position_ >= text_.size(); }
  // Returns '\0' past the end, which lets callers look ahead without a bounds check. A NUL byte in
  // the text looks the same, so loops that must stop at the end also test at_end().
  char peek(std::size_t ahead = 0) const { return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0'; }
  void expect(char c) {
    if (peek() != c || at_end()) fault(std::string("expected '") + c + "'");
    ++position_;
  }

  std::string spaces() {
    const std::size_t start = position_;
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++position_;
    return std::string(text_.substr(start, position_ - start));
  }

  // A comment up to (not including) its line break.
  void comment() {
    while (!at_end() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) ++position_;
  }

  // Consumes a line break only when it returns true, which lets callers use it inside a condition.
  // A '\r' without a following '\n' is not a line break and stays unread.
  bool newline() {
    if (peek() == '\n') {
      ++position_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      position_ += 2;
      return true;
    }
    return false;
  }

  // Blanks, comments and (when allowed) line breaks.
  std::string trivia(bool lines) {
    const std::size_t start = position_;
    while (!at_end()) {
      if (peek() == ' ' || peek() == '\t') {
        ++position_;
      } else if (peek() == '#') {
        // Stops before the line break, which the next round takes through newline() if line breaks
        // are allowed.
        comment();
      } else if (lines && newline()) {
      } else {
        break;
      }
    }
    return std::string(text_.substr(start, position_ - start));
  }

  std::string line_end() {
    const std::size_t start = position_;
    spaces();
    if (peek() == '#') comment();
    // The end of the text is accepted in place of a line break, so the last line may lack one.
    // Anything else left on the line, such as a second value, faults.
    if (!at_end() && !newline()) fault("expected the end of the line");
    return std::string(text_.substr(start, position_ - start));
  }

  std::vector<std::string> key() {
    std::vector<std::string> parts;
    parts.push_back(simple_key());
    while (true) {
      // Blanks belong to the key only if a dot follows; otherwise the cursor goes back so the
      // caller can store them. In "a . b = 1" the key text is "a . b" and the text between key and
      // value is " = ".
      const std::size_t save = position_;
      spaces();
      if (peek() != '.') {
        position_ = save;
        return parts;
      }
      ++position_;
      spaces();
      parts.push_back(simple_key());
    }
  }

  std::string simple_key() {
    if (peek() == '"') {
      // Must come before basic_string(), which would read the first two quotes as a complete empty
      // key and leave the third behind.
      if (text_.substr(position_).starts_with("\"\"\"")) fault("a key cannot be a multi-line string");
      return basic_string();
    }
    if (peek() == '\'') {
      if (text_.substr(position_).starts_with("'''")) fault("a key cannot be a multi-line string");
      return literal_string();
    }
    const std::size_t start = position_;
    while (!at_end() && is_bare_key_char(peek())) ++position_;
    // A bare key needs at least one character; an empty key has to be written with quotes.
    if (position_ == start) fault("expected a key");
    return std::string(text_.substr(start, position_ - start));
  }

  char32_t hex_escape(std::size_t digits) {
    // Checked before the pointers are formed, so from_chars cannot read beyond the text.
    if (position_ + digits > text_.size()) fault("incomplete unicode escape");
    std::uint32_t code = 0;
    const char* first = text_.data() + position_;
    auto [end, error] = std::from_chars(first, first + digits, code, 16);
    if (error != std::errc() || end != first + digits) fault("invalid unicode escape");
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fault("invalid unicode escape");
    position_ += digits;
    return static_cast<char32_t>(code);
  }

  void escape(std::string& out) {
    ++position_;  // the backslash
    if (at_end()) fault("incomplete escape");
    const char c = peek();
    // The cursor passes the escape letter first, because hex_escape() expects to stand on the
    // first digit.
    ++position_;
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u': append_utf8(out, hex_escape(4)); break;
      case 'U': append_utf8(out, hex_escape(8)); break;
      default: fault("invalid escape");
    }
  }

  std::string basic_string() {
    ++position_;
    std::string out;
    while (true) {
      // A line break ends the search with a fault instead of letting a missing quote swallow the
      // following lines.
      if (at_end() || peek() == '\n') fault("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++position_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else {
        out += c;
        ++position_;
      }
    }
  }

  std::string literal_string() {
    ++position_;
    const std::size_t start = position_;
    while (!at_end() && peek() != '\'' && peek() != '\n') ++position_;
    if (peek() != '\'' || at_end()) fault("unterminated string");
    std::string out(text_.substr(start, position_ - start));
    ++position_;
    return out;
  }

  // Multi-line strings: the closing delimiter is the last three quotes of a run of three to
  // five, so up to two quotes may end the content.
  std::size_t closing_run(char quote) const {
    // Counts the quotes at the cursor without moving it; both multi-line readers decide from the
    // count whether the string ends.
    std::size_t run = 0;
    while (peek(run) == quote && position_ + run < text_.size()) ++run;
    return run;
  }

  std::string multiline_basic_string() {
    position_ += 3;
    // A line break right after the opening quotes is not part of the content.
    newline();
    std::string out;
    while (true) {
      if (at_end()) fault("unterminated string");
      const char c = peek();
      if (c == '"') {
        const std::size_t run = closing_run('"');
        if (run >= 3) {
          if (run > 5) fault("too many quotes");
          // The closing quotes are the last three, so a run of four adds one quote to the content
          // and a run of five adds two. Runs of one or two, handled below, are content only.
          out.append(run - 3, '"');
          position_ += run;
          return out;
        }
        out.append(run, '"');
        position_ += run;
      } else if (c == '\\') {
        // A backslash at the end of a line swallows the line break and the blanks after it.
        std::size_t ahead = 1;
        while (peek(ahead) == ' ' || peek(ahead) == '\t') ++ahead;
        if (peek(ahead) == '\n' || (peek(ahead) == '\r' && peek(ahead + 1) == '\n')) {
          // Moves to the line break found by the look-ahead. The loop then skips blanks and
          // further line breaks, with newline() advancing in the condition itself, so "a\", a line
          // break and "  b" decode to "ab".
          position_ += ahead;
          while (!at_end() && (peek() == ' ' || peek() == '\t' || newline())) {
            if (peek() == ' ' || peek() == '\t') ++position_;
          }
        } else {
          escape(out);
        }
      } else {
        out += c;
        ++position_;
      }
    }
  }

  std::string multiline_literal_string() {
    position_ += 3;
    newline();
    std::string out;
    while (true) {
      if (at_end()) fault("unterminated string");
      if (peek() == '\'') {
        const std::size_t run = closing_run('\'');
        if (run >= 3) {
          if (run > 5) fault("too many quotes");
          out.append(run - 3, '\'');
          position_ += run;
          return out;
        }
        out.append(run, '\'');
        position_ += run;
      } else {
        out += peek();
        ++position_;
      }
    }
  }

  Value value() {
    const std::size_t start = position_;
    Value result;
    const char c = peek();
    if (at_end()) fault("expected a value");
    if (c == '"' || c == '\'') {
      result.kind = ValueKind::String;
      const std::string_view rest = text_.substr(position_);
      if (c == '"') {
        result.string_value = rest.starts_with("\"\"\"") ? multiline_basic_string() : basic_string();
      } else {
        result.string_value = rest.starts_with("'''") ? multiline_literal_string() : literal_string();
      }
    } else if (c == '[') {
      // Arrays and inline tables return without setting text: they are rendered from their parts,
      // so an edit to an element shows in the output. Other kinds keep their exact spelling, such
      // as 0xFF.
      return array();
    } else if (c == '{') {
      return inline_table();
    } else {
      scalar(result);
    }
    result.text = std::string(text_.substr(start, position_ - start));
    return result;
  }

  Value array() {
    Value result;
    result.kind = ValueKind::Array;
    ++position_;
    while (true) {
      std::string before = trivia(true);
      if (peek() == ']') {
        ++position_;
        result.closing = std::move(before);
        // Reaching the bracket at the top of the loop with elements present means a comma was just
        // read. Only then, or in an empty array, does the trivia go into closing; otherwise it
        // sits in the last element's after.
        if (!result.elements.empty()) result.trailing_comma = true;
        return result;
      }
      if (at_end()) fault("unterminated array");
      ArrayElement element;
      element.before = std::move(before);
      element.value = value();
      element.after = trivia(true);
      result.elements.push_back(std::move(element));
      if (peek() == ',') {
        ++position_;
        continue;
      }
      expect(']');
      return result;
    }
  }

  Value inline_table() {
    Value result;
    result.kind = ValueKind::InlineTable;
    ++position_;
    // Only blanks are skipped between the parts, so a line break or comment there makes key() or
    // expect() fault.
    std::string before = spaces();
    if (peek() == '}') {
      ++position_;
      result.closing = std::move(before);
      return result;
    }
    while (true) {
      InlineEntry entry;
      entry.before = std::move(before);
      const std::size_t key_start = position_;
      entry.key = key();
      entry.key_text = std::string(text_.substr(key_start, position_ - key_start));
      const std::size_t between_start = position_;
      spaces();
      expect('=');
      spaces();
      entry.between = std::string(text_.substr(between_start, position_ - between_start));
      entry.value = value();
      entry.after = spaces();
      result.entries.push_back(std::move(entry));
      if (peek() == ',') {
        ++position_;
        // Another entry has to follow a comma: going round again calls key(), which faults on a
        // closing brace.
        before = spaces();
        continue;
      }
      expect('}');
      return result;
    }
  }

  // Numbers, booleans and date-times: a run of the characters they are made of; a date
  // followed by a blank and a time is one date-time.
  void scalar(Value& result) {
    const std::size_t start = position_;
    auto token_char = [](char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; };
    while (!at_end() && token_char(peek())) ++position_;
    std::string_view token = text_.substr(start, position_ - start);
    if (token.empty()) fault("expected a value");
    // Joins "1979-05-27 07:32:00" into one token. Two digits and a colon must follow the blank, so
    // a date followed by a blank and a comment stays a plain date.
    if (is_date(token) && token.size() == 10 && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      ++position_;
      while (!at_end() && token_char(peek())) ++position_;
      token = text_.substr(start, position_ - start);
    }
    if (token == "true" || token == "false") {
      result.kind = ValueKind::Boolean;
      result.bool_value = token == "true";
      return;
    }
    if (is_date(token)) {
      if (token.size() == 10) {
        result.kind = ValueKind::LocalDate;
      } else {
        // Skips the ten date characters and the separator, so the date's own hyphens are not taken
        // for an offset. The token has at least 11 characters here, which keeps substr() in range.
        const std::string_view time = token.substr(11);
        const bool offset =
            time.ends_with('Z') || time.ends_with('z') || time.find_first_of("+-") != std::string_view::npos;
        result.kind = offset ? ValueKind::OffsetDateTime : ValueKind::LocalDateTime;
      }
      return;
    }
    if (token.size() >= 3 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':') {
      result.kind = ValueKind::LocalTime;
      return;
    }
    number(token, result);
  }

  static bool is_date(std::string_view token) {
    return token.size() >= 10 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) && is_digit(token[3]) &&
           token[4] == '-' && is_digit(token[5]) && is_digit(token[6]) && token[7] == '-' && is_digit(token[8]) &&
           is_digit(token[9]);
  }

  void number(std::string_view token, Value& result) {
    std::string digits;
    // Underscores only group digits and from_chars would stop at one, so 1_000 is parsed as 1000.
    for (char c : token) {
      if (c != '_') digits += c;
    }
    bool negative = false;
    std::string_view body = digits;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      result.kind = ValueKind::Float;
      result.float_value =
          body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      if (negative) result.float_value = -result.float_value;
      return;
    }
    int base = 10;
    // The base prefix is tested before the float characters, because hex digits include E: 0x1E0
    // would otherwise be taken for a number with an exponent.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
    } else if (body.find_first_of(".eE") != std::string_view::npos) {
      result.kind = ValueKind::Float;
      double number = 0;
      auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), number);
      if (error == std::errc::result_out_of_range) {
        number = std::numeric_limits<double>::infinity();
      } else if (error != std::errc() || end != body.data() + body.size()) {
        fault("invalid number");
      }
      result.float_value = negative ? -number : number;
      return;
    }
    result.kind = ValueKind::Integer;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    // Comparing the end pointer rejects leftovers such as the 9 in 0o79, where base 8 parsing
    // stops after the 7.
    if (error != std::errc() || end != body.data() + body.size() || body.empty()) fault("invalid number");
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      // The negative range reaches one further, to 9223372036854775808. That magnitude has no
      // positive int64_t to negate, so the minimum is returned directly.
      if (magnitude > max + 1) fault("integer out of range");
      result.integer_value =
          magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    } else {
      if (magnitude > max) fault("integer out of range");
      result.integer_value = static_cast<std::int64_t>(magnitude);
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

void read_statements(std::string_view text, std::vector<Document::Statement>& statements, std::string& tail) {
  Reader(text).statements(statements, tail);
}

Value read_single_value(std::string_view text) { return Reader(text).single_value(); }

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

}  // namespace kiv::tomldoc
