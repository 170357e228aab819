#include "cmd/doctor.h"

#include <unistd.h>

#include <fmt/format.h>

#include "cmd/command_support.h"
#include "util/output.h"

namespace kiv {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view cyan = "\x1b[36m";

}  // namespace

std::string format_doctor_heading(std::string_view title, bool color) {
  if (color) return fmt::format("\n{}== {} =={}\n", cyan, title, reset);
  return fmt::format("\n== {} ==\n", title);
}

std::string format_doctor_finding(const DoctorFinding& finding, bool color) {
  std::string_view tag = "[OK]";
  std::string_view colour = green;
  if (finding.level == FindingLevel::warning) {
    tag = "[WARN]";
    colour = yellow;
  } else if (finding.level == FindingLevel::failure) {
    tag = "[FAIL]";
    colour = red;
  }
  if (color) return fmt::format("{}{}{} {}\n", colour, tag, reset, finding.text);
  return fmt::format("{} {}\n", tag, finding.text);
}

std::string format_doctor_summary(const DoctorReport& report, bool color) {
  if (color) {
    return fmt::format("\n{}Summary:{} {}{} ok{}, {}{} warnings{}, {}{} failures{}\n", cyan, reset, green, report.ok,
                       reset, yellow, report.warnings, reset, red, report.failures, reset);
  }
  return fmt::format("\nSummary: {} ok, {} warnings, {} failures\n", report.ok, report.warnings, report.failures);
}

// The report has no error path: a reader that went away loses the rest of it.
DoctorSink printing_doctor_sink(bool color) {
  DoctorSink sink;
  sink.section_started = [color](std::string_view title) { (void)write_stdout(format_doctor_heading(title, color)); };
  sink.finding_added = [color](const DoctorFinding& finding) {
    (void)write_stdout(format_doctor_finding(finding, color));
  };
  sink.podman_messages = [](std::string_view output, std::string_view errors) {
    (void)write_stdout(output);
    (void)write_stderr(errors);
  };
  return sink;
}

bool run_doctor(const Config& config, std::span<const std::string> unknown_settings, const PodmanHost& podman) {
  const bool color = ::isatty(STDOUT_FILENO) == 1;
  DoctorReport report;
  report.sink = printing_doctor_sink(color);
  report.podman_messages_shown = true;
  run_doctor_checks(report, config, podman, unknown_settings);
  (void)write_stdout(format_doctor_summary(report, color));
  return report.failures == 0;
}

int run_doctor_command(const DoctorCommand& command) {
  // The doctor reports what it finds: an overlay not trusted yet is reported, never asked about.
  std::optional<std::filesystem::path> path;
  if (command.config_path) path = std::filesystem::path(*command.config_path);
  ConfigLoad loaded = load_config(path, never_ask_trust_prompt());
  auto doctor = [&loaded](Config& config) { return run_doctor(config, loaded.unknown_settings) ? 0 : 1; };
  // A misspelt key leaves its default in force, which may be why the configuration fails:
  // then the report never starts, and the names come before the error instead.
  if (!loaded.config) {
    for (const std::string& unknown : loaded.unknown_settings) loaded.warnings.warning(unknown);
  }
  return run_with_loaded_config(loaded, doctor);
}

}  // namespace kiv
