#include "cmd/config_command.h"

#include "cmd/command_support.h"

namespace kiv {

int run_config_command(const ConfigCommand&) { return report_command_error("config", not_available_in_this_build()); }

}  // namespace kiv
