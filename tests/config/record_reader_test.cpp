#include "config/record_reader.h"

#include <limits>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(RecordReader, ErrorDisplayAddsTheKeyPathLine) {
  EXPECT_EQ((ReaderError{"missing field `sandbox`", {}}.display()), "missing field `sandbox`\n");
  EXPECT_EQ((ReaderError{"missing field `image`", {"sandbox"}}.display()), "missing field `image`\nin `sandbox`\n");
  EXPECT_EQ((ReaderError{"m", {"secret", "secret_store", "a b"}}.display()), "m\nin `secret.secret_store.a b`\n");
}

TEST(RecordReader, FloatsUseTheShortestPositionalForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(float_for_message(value), expected) << expected;
}

TEST(RecordReader, QuotingEscapesWhatCannotBePrinted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("n\nr\rt\tz\0", 8), "\"n\\nr\\rt\\tz\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"a\u00a0b\u200bc\u2028", "\"a\\u{a0}b\\u{200b}c\\u{2028}\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_for_message(text), expected) << expected;
}

TEST(RecordReader, DescriptionsNameEveryKind) {
  toml::table table =
      toml::parse("s = \"x\"\ni = -3\nf = 2.0\nb = false\na = []\nt = {}\nd = 2024-02-29T23:59:59.25-01:30\n");
  const SourceTexts none;
  EXPECT_EQ(describe_value(*table.get("s"), none), "string \"x\"");
  EXPECT_EQ(describe_value(*table.get("i"), none), "integer `-3`");
  EXPECT_EQ(describe_value(*table.get("f"), none), "floating point `2.0`");
  EXPECT_EQ(describe_value(*table.get("b"), none), "boolean `false`");
  EXPECT_EQ(describe_value(*table.get("a"), none), "sequence");
  EXPECT_EQ(describe_value(*table.get("t"), none), "map");
  EXPECT_EQ(describe_value(*table.get("d"), none), "string \"2024-02-29T23:59:59.25-01:30\"");
}

TEST(RecordReader, ZeroOffsetSpellingComesFromTheSourceText) {
  const std::string text =
      "\"\u00e9\" = 1979-05-27T07:32:00+00:00\nb = [1979-05-27 07:32:00z, 1979-05-27T07:32:00-00:00]\n";
  toml::table table = toml::parse(text, std::string_view("doc.toml"));
  const SourceTexts sources{{"doc.toml", text}};
  EXPECT_EQ(date_time_text(*table.get("\u00e9"), sources), "1979-05-27T07:32:00+00:00");
  EXPECT_EQ(date_time_text(*table.get("\u00e9"), {}), "1979-05-27T07:32:00Z");
  const toml::array& list = *table.get("b")->as_array();
  EXPECT_EQ(date_time_text(*list.get(0), sources), "1979-05-27T07:32:00Z");
  EXPECT_EQ(date_time_text(*list.get(1), sources), "1979-05-27T07:32:00+00:00");
}

}  // namespace
}  // namespace kiv
