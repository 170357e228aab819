/*
 * Parses `update-agents` and, once the configuration is loaded, reports through the usual error
 * path that the command is not available in this build; no agent is updated.
 */
#include "cmd/update_agents.h"

#include "cmd/command_support.h"

namespace kiv {

Parsed<UpdateAgentsCommand> parse_update_agents_args(ArgumentStream& rest) {
  auto config_path = parse_config_only_args(rest);
  if (auto* failure = std::get_if<ParseError>(&config_path)) return *failure;
  return UpdateAgentsCommand{std::get<0>(std::move(config_path))};
}

int run_update_agents_command(const UpdateAgentsCommand& command) {
  return run_with_config(command.config_path,
                         [](Config&) { return report_command_error("update-agents", not_available_in_this_build()); });
}

}  // namespace kiv
