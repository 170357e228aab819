#include "cmd/doctor.h"

#include "cmd/command_support.h"
#include "doctor/doctor_checks.h"

namespace kiv {

int run_doctor_command(const DoctorCommand&) {
  // The doctor reports what it finds: an overlay not trusted yet is reported, never asked about.
  auto doctor = [](Config& config) { return run_doctor(config) ? 0 : 1; };
  return run_with_config(std::nullopt, doctor, never_ask_trust_prompt());
}

}  // namespace kiv
