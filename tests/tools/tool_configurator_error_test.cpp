/*
 * Pins the exact user-facing text of each error variant shown here, and the debug form of two of
 * them. Other tests compare whole display strings, so a change of wording shows up here first.
 */
#include "tools/tool_configurator_error.h"

#include <gtest/gtest.h>

namespace kiv::tools {
namespace {

TEST(ToolConfiguratorError, DisplaysEachVariant) {
  using E = ToolConfiguratorError;
  // The inner braces build one alternative and the outer E wraps it. The extra parentheses keep
  // commas inside braces, as in {2, 1} below, from splitting the macro's arguments.
  EXPECT_EQ((E{E::Io{Error("No such file or directory (os error 2)")}}).display(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ((E{E::Json{json::ReadError{"trailing characters", {2, 1}}}}).display(),
            "tool catalog JSON error: trailing characters at line 2 column 1");
  EXPECT_EQ((E{E::Config{"bad"}}).display(), "config error: bad");
  EXPECT_EQ((E{E::ConfigParse{"expected '='"}}).display(), "config TOML parse error: expected '='");
  EXPECT_EQ((E{E::InvalidPackage{"catalog must define at least one tool"}}).display(),
            "invalid tool catalog: catalog must define at least one tool");
  E release{E::ReleaseResolve{"tool 'bat'", "example/bat: no release"}};
  EXPECT_EQ(release.display(), "failed to resolve tool 'bat': example/bat: no release");
  // The debug form names the variant and escapes the quotes.
  EXPECT_EQ(release.debug(), "ReleaseResolve { item: \"tool 'bat'\", message: \"example/bat: no release\" }");
  EXPECT_EQ((E{E::Config{"bad"}}).debug(), "Config(\"bad\")");
}

}  // namespace
}  // namespace kiv::tools
