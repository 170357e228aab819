/*
 * Checks how `VAULT/ITEM` text is split into a source and joined again, and which message each
 * kind of bad text gets.
 */
#include "secrets/onepassword_source.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ParseOnePasswordSource, SplitsAtTheFirstSlash) {
  EXPECT_EQ(parse_onepassword_source("v/i/j").value(), (OnePasswordSource{"v", "i/j"}));
  // Spaces are part of the names and are kept on both sides.
  EXPECT_EQ(parse_onepassword_source(" my vault/an item ").value(), (OnePasswordSource{" my vault", "an item "}));
  EXPECT_EQ(format_onepassword_source({"v", "i/j"}), "v/i/j");
  for (std::string_view bad : {"", "/", "/i", "v/", "vi"}) {
    auto parsed = parse_onepassword_source(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().display(), "invalid 1Password source (expected VAULT/ITEM)");
  }
}

TEST(ParseOnePasswordSource, RefusesNamesTheClientWouldTakeForOptions) {
  // The hyphen counts only at the start of either part: `--vault=x/i` has the vault `--vault=x`,
  // while `i-j` is accepted below.
  for (std::string_view bad : {"-v/i", "v/-i", "--vault=x/i"}) {
    auto parsed = parse_onepassword_source(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().display(), "invalid 1Password source (vault and item may not begin with '-')");
  }
  EXPECT_TRUE(parse_onepassword_source("v/i-j").has_value());
}

}  // namespace
}  // namespace kiv
