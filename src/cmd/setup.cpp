#include "cmd/setup.h"

#include "cmd/command_support.h"

namespace kiv {

int run_setup_command(const SetupCommand&) {
  return run_with_config(std::nullopt,
                         [](Config&) { return report_command_error("setup", not_available_in_this_build()); });
}

}  // namespace kiv
