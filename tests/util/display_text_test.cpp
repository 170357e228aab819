#include "util/display_text.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(EscapedText, ShowsControlAndInvisibleCharactersAndNothingElse) {
  struct Case {
    std::string text;
    std::string shown;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"/home/u/repo", "/home/u/repo", "plain paths are unchanged"},
      {"a b'c\"d\\e", "a b'c\"d\\e", "quotes and backslashes are not escaped outside quotes"},
      {"/r/\xc3\xa9t\xc3\xa9", "/r/\xc3\xa9t\xc3\xa9", "printable non-ASCII stays"},
      {"line\nnext", "line\\nnext", "a line feed cannot start a fake message line"},
      {"a\rb", "a\\rb", "a carriage return cannot overwrite the line"},
      {"a\tb", "a\\tb", "tabs are control characters too"},
      {std::string("a\0b", 3), "a\\0b", "NUL"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}", "terminal escape sequences are defused"},
      {"x\x7fy", "x\\u{7f}y", "DEL"},
      {"x\xc2\x85y", "x\\u{85}y", "C1 next line"},
      {"evil\xe2\x80\xaegnp.sh", "evil\\u{202e}gnp.sh", "a right-to-left override cannot reorder the text"},
      {"a\xe2\x80\x8b"
       "b",
       "a\\u{200b}b", "zero-width space"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd", "bytes that are not UTF-8 become U+FFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped_text(c.text), c.shown) << c.why;
  EXPECT_EQ(escaped_path(std::filesystem::path("/tmp/x\ny")), "/tmp/x\\ny");
}

TEST(EscapedLines, KeepsTheLinesOfAFileButNotItsTricks) {
  EXPECT_EQ(escaped_lines("[sandbox]\n\timage = \"x\"\n"), "[sandbox]\n\timage = \"x\"\n");
  EXPECT_EQ(escaped_lines("a = 1\r\n# \x1b[1Ahidden\n"), "a = 1\\r\n# \\u{1b}[1Ahidden\n");
}

TEST(CutWithEllipsis, KeepsShortTextAndCutsLongTextBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"", 0, ""},
      {"a", 1, "a"},
      {"ab", 1, "\u2026"},
      // Three two-byte characters: the cut falls after the first whole one.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\u2026"},
      {"\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      // A four-byte character is never split.
      {"x\xf0\x9f\x98\x80yz", 3, "x\xf0\x9f\x98\x80\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_with_ellipsis(c.text, c.max), c.shown) << c.text << " " << c.max;
}

TEST(QuotedForMessage, EscapesQuotesInsideTheQuotes) {
  EXPECT_EQ(quoted_for_message("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace kiv
