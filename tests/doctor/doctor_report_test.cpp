#include "doctor/doctor_report.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::capture_stdout;

TEST(DoctorReport, WritesPlainLinesHeadingsAndTheSummary) {
  DoctorReport report;
  std::string printed = capture_stdout([&] {
    report_heading(report, "Tooling");
    report_ok(report, "binary available: git");
    report_warn(report, "optional binary missing: op");
    report_fail(report, "missing required binary: curl");
    report_summary(report);
  });
  EXPECT_EQ(printed,
            "\n== Tooling ==\n[OK] binary available: git\n[WARN] optional binary missing: op\n"
            "[FAIL] missing required binary: curl\n\nSummary: 1 ok, 1 warnings, 1 failures\n");
}

TEST(DoctorReport, ColoursOnlyTheTagsHeadingsAndSummaryCounts) {
  DoctorReport report;
  report.color = true;
  std::string printed = capture_stdout([&] {
    report_heading(report, "Secrets");
    report_ok(report, "a");
    report_warn(report, "b");
    report_fail(report, "c");
    report_summary(report);
  });
  EXPECT_EQ(printed,
            "\n\x1b[36m== Secrets ==\x1b[0m\n\x1b[32m[OK]\x1b[0m a\n\x1b[33m[WARN]\x1b[0m b\n\x1b[31m[FAIL]\x1b[0m c\n"
            "\n\x1b[36mSummary:\x1b[0m \x1b[32m1 ok\x1b[0m, \x1b[33m1 warnings\x1b[0m, \x1b[31m1 failures\x1b[0m\n");
}

TEST(DoctorReport, SilentReportCountsButWritesNothing) {
  DoctorReport report;
  report.print = false;
  report.color = true;
  std::string printed = capture_stdout([&] {
    report_heading(report, "Tooling");
    report_ok(report, "a");
    report_ok(report, "b");
    report_warn(report, "c");
    report_summary(report);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(report.ok, 2u);
  EXPECT_EQ(report.warnings, 1u);
  EXPECT_EQ(report.failures, 0u);
}

}  // namespace
}  // namespace kiv
