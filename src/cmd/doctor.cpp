#include "cmd/doctor.h"

#include "cmd/command_support.h"
#include "doctor/doctor_checks.h"

namespace kiv {

int run_doctor_command(const DoctorCommand&) {
  return run_with_config(std::nullopt, [](Config& config) { return run_doctor(config) ? 0 : 1; });
}

}  // namespace kiv
