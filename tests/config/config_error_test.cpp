/*
 * Checks the exact text shown for each kind of configuration error, including one whose path is
 * not valid UTF-8.
 */
#include "config/config_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ConfigError, DisplaysEachKind) {
  EXPECT_EQ(ConfigError::read("/c/config.toml", Error(os_error_text(EACCES), EACCES)).display(),
            "failed to read /c/config.toml: " + os_error_text(EACCES));
  // The parser's message is passed on as it is, with its line breaks and the final newline.
  EXPECT_EQ(ConfigError::parse("/c/config.toml", "missing field `image`\nin `sandbox`\n").display(),
            "invalid TOML in /c/config.toml: missing field `image`\nin `sandbox`\n");
  EXPECT_EQ(ConfigError::invalid("[sandbox].image must be a non-empty string").display(),
            "[sandbox].image must be a non-empty string");
  EXPECT_EQ(fmt::format("error: {}", ConfigError::invalid("x")), "error: x");
}

// The byte 0xff never occurs in UTF-8, so U+FFFD takes its place.
TEST(ConfigError, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  EXPECT_EQ(ConfigError::parse(std::filesystem::path("/c/\xff.toml"), "m\n").display(),
            "invalid TOML in /c/\uFFFD.toml: m\n");
}

}  // namespace
}  // namespace kiv
