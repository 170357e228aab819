/*
 * Compares shell_quote with written-out results, then lets a real bash read the quoted word and
 * print it back.
 */
#include "util/shell_quote.h"

#include <gtest/gtest.h>

#include "process/child_process.h"

namespace kiv {
namespace {

TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a-b_c/d.e", "a-b_c/d.e"}, {"", ""},           {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},     {"x=1", "'x=1'"},   {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$HOME", "'$HOME'"},       {"ABC09", "ABC09"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shell_quote(input), expected) << input;
}

TEST(ShellQuote, RoundTripsThroughARealShell) {
  for (std::string word : {"it's", "a b\tc", "$(rm -rf /)", "back\\slash", "new\nline", "''"}) {
    // The format %s adds no newline, so the output must match byte for byte.
    auto result = run_captured({"bash", "-c", "printf %s " + shell_quote(word)});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_text, word);
  }
}

}  // namespace
}  // namespace kiv
