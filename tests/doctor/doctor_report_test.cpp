/*
 * Checks how a DoctorReport gathers findings: a heading sets the section for the findings that
 * follow, and report_ok, report_warn and report_fail add a finding and raise the counter for its
 * level. The second test hooks callbacks into the report's sink and records what they hear, which
 * shows that output is left to the sink.
 */
#include "doctor/doctor_report.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

TEST(DoctorReport, KeepsEachFindingWithItsSectionAndCountsItsLevel) {
  DoctorReport report;
  report_heading(report, "Tooling");
  report_ok(report, "binary available: git");
  report_warn(report, "optional binary missing: op");
  report_heading(report, "Secrets");
  report_fail(report, "missing required binary: curl");
  report_ok(report, "TOKEN available via environment");
  EXPECT_EQ(report.findings, (std::vector<DoctorFinding>{
                                 {"Tooling", FindingLevel::ok, "binary available: git"},
                                 {"Tooling", FindingLevel::warning, "optional binary missing: op"},
                                 {"Secrets", FindingLevel::failure, "missing required binary: curl"},
                                 {"Secrets", FindingLevel::ok, "TOKEN available via environment"},
                             }));
  // The two ok findings come from different sections, so the counters run over the whole report
  // and do not restart at a heading.
  EXPECT_EQ(report.ok, 2u);
  EXPECT_EQ(report.warnings, 1u);
  EXPECT_EQ(report.failures, 1u);
}

TEST(DoctorReport, TheSinkHearsOfEachSectionAndFindingAsItArisesAndNothingIsWritten) {
  DoctorReport report;
  std::vector<std::string> heard;
  report.sink.section_started = [&](std::string_view title) { heard.push_back("section " + std::string(title)); };
  report.sink.finding_added = [&](const DoctorFinding& finding) {
    // The finding is counted before the sink hears of it.
    heard.push_back(finding.section + ": " + finding.text + " (" + std::to_string(report.ok + report.warnings) + ")");
  };
  std::string err;
  std::string out = test_support::capture_stdout([&] {
    err = test_support::capture_stderr([&] {
      // "Config" gets no finding and is still heard, so the section callback fires at the heading
      // and does not wait for a first finding.
      report_heading(report, "Config");
      report_heading(report, "Integrations");
      report_ok(report, "a");
      report_warn(report, "b");
    });
  });
  // The number in parentheses is the running total seen inside the callback: 1 for "a", 2 for "b".
  EXPECT_EQ(heard, (std::vector<std::string>{"section Config", "section Integrations", "Integrations: a (1)",
                                             "Integrations: b (2)"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace kiv
