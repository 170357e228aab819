#include "doctor/doctor_report.h"

#include <fmt/format.h>

#include "util/output.h"

namespace kiv {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view cyan = "\x1b[36m";

// The report has no error path: a reader that went away loses the rest of it.
void write_finding(const DoctorReport& report, std::string_view colour, std::string_view tag,
                   std::string_view message) {
  if (!report.print) return;
  if (report.color) {
    (void)write_stdout(fmt::format("{}{}{} {}\n", colour, tag, reset, message));
  } else {
    (void)write_stdout(fmt::format("{} {}\n", tag, message));
  }
}

}  // namespace

void report_ok(DoctorReport& report, std::string_view message) {
  ++report.ok;
  write_finding(report, green, "[OK]", message);
}

void report_warn(DoctorReport& report, std::string_view message) {
  ++report.warnings;
  write_finding(report, yellow, "[WARN]", message);
}

void report_fail(DoctorReport& report, std::string_view message) {
  ++report.failures;
  write_finding(report, red, "[FAIL]", message);
}

void report_heading(const DoctorReport& report, std::string_view title) {
  if (!report.print) return;
  if (report.color) {
    (void)write_stdout(fmt::format("\n{}== {} =={}\n", cyan, title, reset));
  } else {
    (void)write_stdout(fmt::format("\n== {} ==\n", title));
  }
}

void report_summary(const DoctorReport& report) {
  if (!report.print) return;
  if (report.color) {
    (void)write_stdout(fmt::format("\n{}Summary:{} {}{} ok{}, {}{} warnings{}, {}{} failures{}\n", cyan, reset, green,
                                   report.ok, reset, yellow, report.warnings, reset, red, report.failures, reset));
  } else {
    (void)write_stdout(
        fmt::format("\nSummary: {} ok, {} warnings, {} failures\n", report.ok, report.warnings, report.failures));
  }
}

}  // namespace kiv
