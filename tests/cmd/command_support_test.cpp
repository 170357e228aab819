/*
 * Checks how report_command_error turns a Result into an exit code: 0 and silence for success, 1
 * and a labelled line on standard error for failure.
 */
#include "cmd/command_support.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

TEST(ReportCommandError, PrintsLabelAndMessageOnlyForAFailure) {
  int code = -1;
  std::string printed = test_support::capture_stderr([&] { code = report_command_error("setup", Result<void>{}); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(printed, "");
  printed = test_support::capture_stderr([&] { code = report_command_error("setup", fail("broken")); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(printed, "setup error: broken\n");
}

}  // namespace
}  // namespace kiv
