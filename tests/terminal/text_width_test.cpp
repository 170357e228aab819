/*
 * Checks how many terminal cells a text takes and what is shown in place of characters that cannot
 * be printed as they are. The case table runs text_width and sanitized_text over the same strings,
 * since the measured width has to match the cleaned text that reaches the screen. The later tests
 * go down to single code points and to the UTF-8 decoding and encoding of one character.
 */
#include "terminal/text_width.h"

#include <gtest/gtest.h>

namespace kiv::terminal {
namespace {

struct WidthCase {
  const char* description;
  std::string text;
  int width;
  std::string shown;
};

TEST(TextWidth, MeasuresAndSanitizesByTheLayersOwnTable) {
  // Dropped characters add no width, while a replacement character counts as one cell. Bytes that
  // form no valid sequence are replaced one by one: the three bytes of an encoded surrogate give
  // width 3, and a sequence cut after two bytes gives 2.
  const WidthCase cases[] = {
      {"ASCII", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"CJK ideographs are wide", "漢字", 4, "漢字"},
      {"Hangul syllables are wide", "한국", 4, "한국"},
      {"fullwidth forms are wide", "ＡＢ", 4, "ＡＢ"},
      {"emoji with emoji presentation are wide", "😀", 2, "😀"},
      {"combining acute joins its base", "e\u0301", 1, "e\u0301"},
      {"two combining marks on one base", "a\u0300\u0316b", 2, "a\u0300\u0316b"},
      {"combining mark without a base is dropped", "\u0301x", 1, "x"},
      {"zero-width joiner sequence shows its parts", "👨\u200d👩\u200d👧", 6, "👨👩👧"},
      {"variation selector dropped", "\u2764\ufe0f", 1, "\u2764"},
      {"bidirectional override dropped", "a\u202eb", 2, "ab"},
      {"soft hyphen and zero-width space dropped", "a\u00ad\u200bb", 2, "ab"},
      {"escape shown as replacement", "a\x1b[2Jb", 6, "a\uFFFD[2Jb"},
      {"line feed and tab shown as replacements", "a\nb\tc", 5, "a\uFFFDb\uFFFDc"},
      {"C1 control shown as replacement", "\u009b31m", 4, "\uFFFD31m"},
      {"invalid byte shown as replacement", "a\xff", 2, "a\uFFFD"},
      {"overlong encoding shown as replacements", "\xc0\xaf", 2, "\uFFFD\uFFFD"},
      {"surrogate encoding shown as replacements", "\xed\xa0\x80", 3, "\uFFFD\uFFFD\uFFFD"},
      {"truncated sequence shown as replacement", "\xe6\xbc", 2, "\uFFFD\uFFFD"},
      {"Hangul jamo vowel joins the initial", "\u1100\u1161", 2, "\u1100\u1161"},
      {"box drawing is narrow", "╭─╮", 3, "╭─╮"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_width(c.text), c.width) << c.description;
    EXPECT_EQ(sanitized_text(c.text), c.shown) << c.description;
  }
}

TEST(TextWidth, ClassifiesSingleCodePoints) {
  EXPECT_EQ(code_point_width(U'a'), 1);
  EXPECT_EQ(code_point_width(U'\u4e00'), 2);
  EXPECT_EQ(code_point_width(U'\U00020000'), 2);  // CJK extension B
  EXPECT_EQ(code_point_width(U'\u0301'), 0);
  EXPECT_EQ(code_point_width(U'\u200d'), 0);
  // A control character has width 1, not 0, because its replacement takes a cell.
  EXPECT_EQ(code_point_width(U'\x07'), 1);
  EXPECT_TRUE(is_control_code_point(U'\u2028'));
  EXPECT_FALSE(is_control_code_point(U' '));
}

TEST(TextWidth, DecodesOnlyWellFormedUtf8) {
  EXPECT_EQ(decode_code_point("\xf0\x9f\x98\x80", 0), (std::pair<char32_t, std::size_t>{U'😀', 4}));
  // These four bytes would decode to U+110000, one past the last code point.
  EXPECT_EQ(decode_code_point("\xf4\x90\x80\x80", 0).first, U'\uFFFD');  // past U+10FFFF
  EXPECT_EQ(decode_code_point("\xe0\x80\x80", 0).first, U'\uFFFD');      // overlong
  std::string out;
  append_utf8(out, U'€');
  EXPECT_EQ(out, "€");
}

}  // namespace
}  // namespace kiv::terminal
