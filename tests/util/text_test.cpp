/*
 * Feeds short literals to the text helpers and compares whole results, so each case pins an edge
 * rule: what counts as valid UTF-8, as blank, or as the end of a line or field. Many inputs are
 * spelled as hex bytes because the rules depend on single bytes. The tests share no state and can
 * run in any order.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80"));
  // In order: a byte that cannot occur in UTF-8, an overlong "/", the surrogate U+D800, U+110000
  // just past the last code point, and a three-byte sequence cut after two.
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x86"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(to_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Utf8, FindsTheFirstFaultAfterLongAsciiRuns) {
  // Every offset of a fault within and just past the runs that are checked a word at a time.
  for (std::size_t ascii = 0; ascii < 20; ++ascii) {
    std::string text(ascii, 'a');
    EXPECT_EQ(first_invalid_utf8_offset(text), std::nullopt);
    // The valid two-byte letter and nine more letters precede the fault: with ascii = 5 it sits at
    // 5 + 2 + 9 = 16.
    EXPECT_EQ(first_invalid_utf8_offset(text + "\xc3\xa9" + std::string(9, 'b') + "\xff" + "cc"),
              std::optional<std::size_t>(ascii + 11))
        << ascii;
    // A sequence cut short by the end of the text is reported at its lead byte.
    EXPECT_EQ(first_invalid_utf8_offset(text + "\xe2\x86"), std::optional<std::size_t>(ascii)) << ascii;
  }
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_TRUE(is_blank("\xe2\x80\x83 "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero-width space is not White_Space
  EXPECT_EQ(trim_ascii_whitespace("  a b \r\n"), "a b");
}

TEST(NulEndedFields, KeepsEmptyFieldsAndGivesWhatWasCutShort) {
  // The explicit length keeps the zero bytes; a view made from the bare literal would end at the
  // first.
  const NulEndedFields whole = nul_ended_fields(std::string_view("a\0\0b\0", 5));
  EXPECT_EQ(whole.fields, (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(whole.cut, "");
  const NulEndedFields cut = nul_ended_fields(std::string_view("a\0bc", 4));
  EXPECT_EQ(cut.fields, (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(cut.cut, "bc");
  EXPECT_TRUE(nul_ended_fields("").fields.empty());
}

TEST(SplitLines, HandlesBothLineEnds) {
  EXPECT_EQ(split_lines("a\r\nb\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  // A line feed ends a line and opens no further one, so two of them give two lines, not three.
  EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(FoldLineBreaks, EachBreakWithTheNextLinesIndentationIsOneBlank) {
  EXPECT_EQ(fold_line_breaks("[\n  \"/home/dev/.ssh\",\n]"), "[ \"/home/dev/.ssh\", ]");
  // The first break swallows both tabs; the two adjacent line feeds give one blank each, hence the
  // double blank.
  EXPECT_EQ(fold_line_breaks("a\r\n\t\tb\n\nc"), "a b  c");
  EXPECT_EQ(fold_line_breaks("one line  kept"), "one line  kept");
  EXPECT_EQ(fold_line_breaks("a\rb"), "a\rb");  // a lone carriage return is not a line break
}

TEST(ParseUnsigned, DigitsWithOptionalPlus) {
  unsigned long long value = 0;
  EXPECT_TRUE(parse_unsigned("+12", 100, value));
  EXPECT_EQ(value, 12u);
  EXPECT_TRUE(parse_unsigned("4294967295", 4294967295ULL, value));
  for (std::string_view bad : {"", "+", " 1", "1 ", "-1", "4294967296", "1a"}) {
    EXPECT_FALSE(parse_unsigned(bad, 4294967295ULL, value)) << bad;
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST(ListedInWords, ListsAsASentenceDoes) {
  EXPECT_EQ(listed_in_words({}), "");
  EXPECT_EQ(listed_in_words({"a"}), "a");
  EXPECT_EQ(listed_in_words({"a", "b"}), "a and b");
  EXPECT_EQ(listed_in_words({"a", "b", "c"}), "a, b and c");
}

TEST(SplitUnicodeWhitespace, SplitsAtRunsOfAnyWhiteSpace) {
  EXPECT_EQ(split_unicode_whitespace("  GET\t/a\xC2\xA0\xE2\x80\x83HTTP/1.1 \r"),
            (std::vector<std::string_view>{"GET", "/a", "HTTP/1.1"}));
  // An invalid byte is no separator and stays in its piece.
  EXPECT_EQ(split_unicode_whitespace("a\xFF b"), (std::vector<std::string_view>{"a\xFF", "b"}));
  EXPECT_TRUE(split_unicode_whitespace(" \t ").empty());
}

}  // namespace
}  // namespace kiv
