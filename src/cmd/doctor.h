#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "doctor/doctor_checks.h"
#include "doctor/doctor_report.h"
#include "podman/host.h"

namespace kiv {

/// `doctor [--config PATH]`: the health report of the configuration at PATH (the default file
/// when not given).
struct DoctorCommand {
  std::optional<std::string> config_path;
  bool operator==(const DoctorCommand&) const = default;
};

/// Runs the command; the exit code.
int run_doctor_command(const DoctorCommand& command);

/// The `doctor` command's body: runs the checks and prints the report on standard output
/// while they run, each heading and finding as it arises, then the summary; coloured exactly
/// when standard output is a terminal. Podman's own messages from the image probes show
/// between the lines. `unknown_settings` are the warnings of the Config section about keys and
/// tables kiv does not know. True when no check failed.
bool run_doctor(const Config& config, std::span<const std::string> unknown_settings = {},
                const PodmanHost& podman = doctor_podman());

/// The sink that prints each heading and finding on standard output as it arises.
DoctorSink printing_doctor_sink(bool color);

/// An empty line and "== {title} ==", the title cyan when `color`.
std::string format_doctor_heading(std::string_view title, bool color);
/// "[OK] {text}", "[WARN] {text}" or "[FAIL] {text}" and a line end; when `color`, only the
/// tag is coloured (green, yellow, red).
std::string format_doctor_finding(const DoctorFinding& finding, bool color);
/// An empty line and "Summary: {ok} ok, {warnings} warnings, {failures} failures" (the words
/// stay plural for a count of one); when `color`, "Summary:" cyan and each count with its word
/// in its level's colour.
std::string format_doctor_summary(const DoctorReport& report, bool color);

}  // namespace kiv
