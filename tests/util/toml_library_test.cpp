#include "util/toml_library.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kiv {
namespace {

/// The library's description of why `text` is not TOML; nothing when it parses.
std::optional<std::string> syntax_error_of(const std::string& text) {
#if TOML_EXCEPTIONS
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& error) {
    return std::string(error.description());
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (parsed) return std::nullopt;
  return std::string(parsed.error().description());
#endif
}

// Texts that once led the library into an assertion or undefined behaviour (the sanitizer
// build stops on either); each must come back as an ordinary syntax error.
TEST(TomlLibrary, NonAsciiTextOutsideStringsAndBrokenHeadersAreSyntaxErrors) {
  struct Case {
    const char* description;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a Latin letter as a key", "\xc3\xa9 = 1", "expected keys, tables, whitespace or comments"},
      {"a table header broken by a line end", "[\r\n", "expected bare key starting character or string delimiter"},
      {"an ideographic space before a key", "\xe3\x80\x80" "a = 1", "expected space or tab"},
      {"a no-break space after a key", "a\xc2\xa0= 1", "expected space or tab"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> error = syntax_error_of(c.text);
    ASSERT_TRUE(error.has_value()) << c.description;
    EXPECT_NE(error->find(c.error), std::string::npos) << c.description << ": " << *error;
  }
}

TEST(TomlLibrary, NonAsciiTextInStringsAndCommentsStillReads) {
  EXPECT_EQ(syntax_error_of("a = \"\xc3\xa9\xe3\x80\x80\" # \xc3\xa9\n"), std::nullopt);
}

}  // namespace
}  // namespace kiv
