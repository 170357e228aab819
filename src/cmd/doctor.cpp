#include "cmd/doctor.h"

#include "cmd/command_support.h"

namespace kiv {

int run_doctor_command(const DoctorCommand&) {
  return run_with_config(std::nullopt,
                         [](Config&) { return report_command_error("doctor", not_available_in_this_build()); });
}

}  // namespace kiv
