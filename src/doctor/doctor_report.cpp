/*
 * Funnels every finding through one function that counts it, stores it under the current section
 * and then tells the sink. A heading has to come before its findings, since each copies the
 * section title set at that moment.
 */
#include "doctor/doctor_report.h"

namespace kiv {

namespace {

void add_finding(DoctorReport& report, FindingLevel level, std::string_view message) {
  switch (level) {
    case FindingLevel::ok: ++report.ok; break;
    case FindingLevel::warning: ++report.warnings; break;
    case FindingLevel::failure: ++report.failures; break;
  }
  report.findings.push_back(DoctorFinding{report.section, level, std::string(message)});
  // The reference points into `findings`, where a later push_back may invalidate it; a sink that
  // keeps the finding must copy it.
  if (report.sink.finding_added) report.sink.finding_added(report.findings.back());
}

}  // namespace

void report_ok(DoctorReport& report, std::string_view message) { add_finding(report, FindingLevel::ok, message); }

void report_warn(DoctorReport& report, std::string_view message) {
  add_finding(report, FindingLevel::warning, message);
}

void report_fail(DoctorReport& report, std::string_view message) {
  add_finding(report, FindingLevel::failure, message);
}

void report_heading(DoctorReport& report, std::string_view title) {
  report.section = std::string(title);
  if (report.sink.section_started) report.sink.section_started(title);
}

}  // namespace kiv
