#include "secrets/onepassword_source.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ParseOnePasswordSource, SplitsAtTheFirstSlash) {
  EXPECT_EQ(parse_onepassword_source("v/i/j").value(), (OnePasswordSource{"v", "i/j"}));
  for (std::string_view bad : {"", "/i", "v/", "vi"}) {
    auto parsed = parse_onepassword_source(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().display(), "invalid 1Password source (expected VAULT/ITEM)");
  }
}

}  // namespace
}  // namespace kiv
