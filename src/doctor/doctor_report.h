#pragma once

// What the doctor's checks find, handed back to the caller: each finding with its section,
// level and text, and the three counts. The doctor itself writes nothing anywhere; a command
// that shows the report while the checks run passes a sink that receives each section and
// finding as it arises.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// How bad a finding is.
enum class FindingLevel { ok, warning, failure };

/// One line of the report: the section it belongs to (its heading's title, empty before the
/// first heading), its level, and its text of one line, already escaped for the terminal.
struct DoctorFinding {
  std::string section;
  FindingLevel level = FindingLevel::ok;
  std::string text;

  bool operator==(const DoctorFinding&) const = default;
};

/// Receives the report as it grows, on the thread that runs the checks. Either part may be
/// empty.
struct DoctorSink {
  /// A section begins (it is called with the title before any of the section's findings).
  std::function<void(std::string_view title)> section_started;
  /// A finding was added (after it was counted and stored).
  std::function<void(const DoctorFinding&)> finding_added;
  /// Podman's own messages from an image probe whose answer counts, where the report shows
  /// them (`podman_messages_shown`): its standard output, then its standard error.
  std::function<void(std::string_view output, std::string_view errors)> podman_messages;
};

/// What the doctor's checks have found so far. The counts always equal the number of
/// findings of each level; checks never remove a finding.
struct DoctorReport {
  std::uint32_t ok = 0;
  std::uint32_t warnings = 0;
  std::uint32_t failures = 0;
  /// Every finding, in the order the checks made them.
  std::vector<DoctorFinding> findings;
  /// The section the checks are in now.
  std::string section;
  /// Who is told of each section and finding as it arises; nobody when empty.
  DoctorSink sink;
  /// The copies in which the repair of the image build files kept files it replaced that were
  /// not as kiv wrote them (an edited Containerfile at kiv's default place), as its warnings
  /// name them, in the build context's order; for a caller that shows only the counts.
  std::vector<std::filesystem::path> kept_copies;
  /// Podman's own messages from the image probes are kept and handed to the sink, which shows
  /// them between the lines of a report printed as it arises; otherwise (the default) they go
  /// to /dev/null, since the terminal may belong to a full-screen UI.
  bool podman_messages_shown = false;
};

/// Adds an OK finding with `message` to the current section.
void report_ok(DoctorReport& report, std::string_view message);
/// Adds a warning.
void report_warn(DoctorReport& report, std::string_view message);
/// Adds a failure.
void report_fail(DoctorReport& report, std::string_view message);
/// Begins the section `title`: the findings that follow belong to it. Counts nothing.
void report_heading(DoctorReport& report, std::string_view title);

}  // namespace kiv
