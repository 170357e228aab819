#pragma once

namespace kiv {

/// `doctor`: the health report.
struct DoctorCommand {
  bool operator==(const DoctorCommand&) const = default;
};

/// Runs the command; the exit code.
int run_doctor_command(const DoctorCommand& command);

}  // namespace kiv
