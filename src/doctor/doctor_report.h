#pragma once

#include <cstdint>
#include <string_view>

namespace kiv {

/// What the doctor's checks have found so far: three counts and how findings are written.
/// Findings are counted, never stored. With `print` off nothing is written at all (the
/// configuration editor's silent run); the counts are the same either way.
struct DoctorReport {
  std::uint32_t ok = 0;
  std::uint32_t warnings = 0;
  std::uint32_t failures = 0;
  /// Tags, headings and the summary carry ANSI colours (only while `print` is on).
  bool color = false;
  /// Anything is written at all, to standard output.
  bool print = true;
};

/// Counts an OK finding and, when printing, writes "[OK] {message}".
void report_ok(DoctorReport& report, std::string_view message);
/// Counts a warning and, when printing, writes "[WARN] {message}".
void report_warn(DoctorReport& report, std::string_view message);
/// Counts a failure and, when printing, writes "[FAIL] {message}".
void report_fail(DoctorReport& report, std::string_view message);
/// When printing, writes an empty line and "== {title} =="; counts nothing.
void report_heading(const DoctorReport& report, std::string_view title);
/// When printing, writes an empty line and "Summary: {ok} ok, {warnings} warnings, {failures}
/// failures".
void report_summary(const DoctorReport& report);

}  // namespace kiv
