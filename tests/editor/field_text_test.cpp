/*
 * Checks the parsers that turn one line of typed text into parts, key=value pairs or a TOML string
 * array. Most cases sit in tables that pair an input with the exact result or error message, so
 * changing a message here means changing what the user reads.
 */
#include "editor/field_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::editor {
namespace {

TEST(SplitTopLevel, Table) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string_view> parts;
  };
  // A separator inside quotes or brackets does not split, and an escaped quote does not end its
  // string. A trailing separator yields an empty last part, a stray closing bracket is plain text,
  // and an unclosed quote takes in the rest.
  for (const Case& c : {
           Case{"", ',', {""}},
           Case{"a,b,", ',', {"a", "b", ""}},
           Case{"k=\"x\\\",y\", z", ',', {"k=\"x\\\",y\"", " z"}},
           Case{"k=[1,2],m={a=1,b=2}", ',', {"k=[1,2]", "m={a=1,b=2}"}},
           Case{"a],b", ',', {"a]", "b"}},
           Case{"'a,b',c", ',', {"'a,b'", "c"}},
           Case{"\"open, rest; more", ';', {"\"open, rest; more"}},
           Case{"a;b", ';', {"a", "b"}},
       }) {
    EXPECT_EQ(split_top_level(c.text, c.separator), c.parts) << c.text;
  }
}

TEST(ParseKeyValuePairs, Table) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Result<Pairs> expected;
  };
  // Blank parts are skipped, and the first equals sign divides key from value, so "a=x=y" gives a
  // and "x=y". Quotes stay in the value, and the error quotes the trimmed part.
  for (const Case& c : {
           Case{"", Pairs{}},
           Case{" , ", Pairs{}},
           Case{"service = gh , account=me", Pairs{{"service", "gh"}, {"account", "me"}}},
           Case{"a=\"q\"", Pairs{{"a", "\"q\""}}},
           Case{"a=x=y", Pairs{{"a", "x=y"}}},
           Case{"a=b,c", std::unexpected(Error("expected key=value pair, got 'c'"))},
           Case{" =b", std::unexpected(Error("expected non-empty key=value pair, got '=b'"))},
           Case{"a= ", std::unexpected(Error("expected non-empty key=value pair, got 'a='"))},
       }) {
    auto pairs = parse_key_value_pairs(c.text);
    // Both sides must agree on success first, since the branches below read either the value or
    // the error of both.
    ASSERT_EQ(pairs.has_value(), c.expected.has_value()) << c.text;
    if (pairs) {
      EXPECT_EQ(*pairs, *c.expected) << c.text;
    } else {
      EXPECT_EQ(pairs.error().message, c.expected.error().message) << c.text;
    }
  }
}

TEST(ParseArgvArray, Table) {
  EXPECT_EQ(parse_argv_array("[\"pass\", \"show x\"]")->render(), "[\"pass\", \"show x\"]");
  EXPECT_EQ(parse_argv_array("[]")->elements.size(), 0u);
  EXPECT_EQ(parse_argv_array("[1]").error().message, "command must contain only strings");
  EXPECT_EQ(parse_argv_array("\"one\"").error().message, "command must be a TOML string array");
  auto word = parse_argv_array("word");
  ASSERT_FALSE(word);
  EXPECT_TRUE(word.error().message.starts_with("command must be a TOML string array: ")) << word.error().message;
  // The text after the prefix comes from the TOML parser, so the test asks just that there is
  // some.
  EXPECT_GT(word.error().message.size(), std::string("command must be a TOML string array: ").size());
}

}  // namespace
}  // namespace kiv::editor
