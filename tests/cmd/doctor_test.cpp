#include "cmd/doctor.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/output.h"

namespace kiv {
namespace {

using test_support::capture_stdout;

/// The same small report printed as `run_doctor` prints it: each line as it arises, then
/// the summary.
std::string printed_report(bool color) {
  return capture_stdout([&] {
    DoctorReport report;
    report.sink = printing_doctor_sink(color);
    report_heading(report, "Tooling");
    report_ok(report, "binary available: git");
    report_warn(report, "optional binary missing: op");
    report_fail(report, "missing required binary: curl");
    (void)write_stdout(format_doctor_summary(report, color));
  });
}

TEST(DoctorCommand, PrintsPlainLinesHeadingsAndTheSummary) {
  EXPECT_EQ(printed_report(false),
            "\n== Tooling ==\n[OK] binary available: git\n[WARN] optional binary missing: op\n"
            "[FAIL] missing required binary: curl\n\nSummary: 1 ok, 1 warnings, 1 failures\n");
}

TEST(DoctorCommand, ColoursOnlyTheTagsHeadingsAndSummaryCounts) {
  EXPECT_EQ(printed_report(true),
            "\n\x1b[36m== Tooling ==\x1b[0m\n\x1b[32m[OK]\x1b[0m binary available: git\n"
            "\x1b[33m[WARN]\x1b[0m optional binary missing: op\n\x1b[31m[FAIL]\x1b[0m missing required binary: curl\n"
            "\n\x1b[36mSummary:\x1b[0m \x1b[32m1 ok\x1b[0m, \x1b[33m1 warnings\x1b[0m, \x1b[31m1 failures\x1b[0m\n");
}

TEST(DoctorCommand, EachLineIsPrintedAsItArises) {
  DoctorReport report;
  report.sink = printing_doctor_sink(false);
  // Nothing waits for the end of the report: each call has written its line when it returns.
  EXPECT_EQ(capture_stdout([&] { report_heading(report, "Secrets"); }), "\n== Secrets ==\n");
  EXPECT_EQ(capture_stdout([&] { report_ok(report, "first"); }), "[OK] first\n");
  EXPECT_EQ(capture_stdout([&] { report_warn(report, "second"); }), "[WARN] second\n");
}

}  // namespace
}  // namespace kiv
