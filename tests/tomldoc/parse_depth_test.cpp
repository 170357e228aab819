/*
 * Checks the limit of 128 nesting levels that TOML text has to meet before it is read. Small
 * builders make keys, headers, arrays and inline tables of a chosen depth. A table of cases
 * compares the reported line, column and description, and a second test sends an extreme key
 * through parse_toml_text to see the same refusal arrive as a parse error that names the file.
 */
#include "tomldoc/parse_depth.h"

#include <gtest/gtest.h>

#include "config/parse.h"

namespace kiv {
namespace {

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

/// "a.a. ... .a" with `parts` parts.
std::string dotted(std::size_t parts) { return "a" + repeated(".a", parts - 1); }

TEST(FindExcessiveNesting, RefusesOnlyWhatNestsDeeperThanTheLimit) {
  struct Case {
    std::string text;
    std::optional<NestingViolation> expected;
    const char* why;
  };
  const std::string header_128 = "[" + dotted(128) + "]\n";
  const std::vector<Case> cases = {
      {"[sandbox]\nimage = \"x\"\n", std::nullopt, "an ordinary file"},
      {dotted(128) + " = 1\n", std::nullopt, "128 parts are allowed"},
      {"x = 1\n" + dotted(129) + " = 1\n", NestingViolation{2, 1, "a key has more than 128 dotted parts"},
       "129 parts are not"},
      {header_128 + "k = 1\n", NestingViolation{2, 1, "a key nests deeper than 128 levels"},
       "a key under a deep header adds up"},
      {"[[" + dotted(129) + "]]\n", NestingViolation{1, 1, "a table header nests deeper than 128 levels"},
       "array-of-tables headers too"},
      {"k = \"" + repeated("a.", 500) + "\"\n'q" + repeated(".", 300) + "' = 1\n", std::nullopt,
       "dots inside strings and quoted keys do not count"},
      {"k = '''\n[" + dotted(200) + "]\n'''\n", std::nullopt, "a header-like line inside a multi-line string"},
      {"v = [" + repeated("1.5, ", 300) + "]\n", std::nullopt, "dots in float values do not count"},
      {"v = " + repeated("[", 129) + repeated("]", 129) + "\n",
       NestingViolation{1, 4 + 128, "a value nests deeper than 128 levels"},
       "arrays under a key: the 128th array would be the 129th level"},
      {"t = " + repeated("{ b = ", 64) + "{ " + dotted(100) + " = 1 }" + repeated("}", 64) + "\n",
       NestingViolation{1, 0, "a key nests deeper than 128 levels"}, "dotted keys inside nested inline tables add up"},
  };
  for (const Case& c : cases) {
    auto found = find_excessive_nesting(c.text);
    // ASSERT leaves the test on a mismatch, so from here on both optionals are set or both are
    // empty. The `continue` handles the empty pair before anything is dereferenced.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.why;
    if (!found) continue;
    EXPECT_EQ(found->line, c.expected->line) << c.why;
    EXPECT_EQ(found->description, c.expected->description) << c.why;
    // Column 0 marks a case whose column is not compared. The inline table case uses it: `t`, 64
    // times `b` and 100 dotted parts make 165 levels.
    if (c.expected->column != 0) {
      EXPECT_EQ(found->column, c.expected->column) << c.why;
    }
  }
}

TEST(ParseTomlText, RefusesDeepKeysBeforeTheReaderSeesThem) {
  // Deep enough to overflow the reader's stack if it got the text.
  std::string text = "[sandbox]\n" + dotted(200000) + " = 1\n";
  auto parsed = parse_toml_text(text, "/etc/kiv/config.toml");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().is_parse());
  EXPECT_EQ(parsed.error().display(),
            "invalid TOML in /etc/kiv/config.toml: a key has more than 128 dotted parts at line 2, column 1\n");
}

}  // namespace
}  // namespace kiv
