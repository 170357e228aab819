#include "util/warnings.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

TEST(Warnings, KeepsLinesInOrderAndPrintsThemOnlyWhenAsked) {
  Warnings warnings;
  std::string printed = test_support::capture_stderr([&] {
    warnings.note("Created default config: /c/config.toml");
    warnings.warning("skipping untrusted repo-local KIV config: /r/.kiv/config.toml");
    Warnings later;
    later.warning("could not load repo trust state: denied");
    warnings.append(std::move(later));
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{
                                "Created default config: /c/config.toml",
                                "warning: skipping untrusted repo-local KIV config: /r/.kiv/config.toml",
                                "warning: could not load repo trust state: denied",
                            }));

  EXPECT_EQ(test_support::capture_stderr([&] { print_warnings(warnings); }),
            "Created default config: /c/config.toml\n"
            "warning: skipping untrusted repo-local KIV config: /r/.kiv/config.toml\n"
            "warning: could not load repo trust state: denied\n");
  EXPECT_EQ(test_support::capture_stderr([] { print_warnings(Warnings{}); }), "");
}

TEST(Warnings, WarnPrintsOneWarningLineNow) {
  EXPECT_EQ(test_support::capture_stderr([] { warn("--root grants root access inside the sandbox for this run"); }),
            "warning: --root grants root access inside the sandbox for this run\n");
}

}  // namespace
}  // namespace kiv
