#pragma once

#include <optional>
#include <string>

#include "cli_node/argument_stream.h"

namespace kiv {

/// `update-agents [--config PATH]`.
struct UpdateAgentsCommand {
  std::optional<std::string> config_path;
  bool operator==(const UpdateAgentsCommand&) const = default;
};

/// Parses the options after `update-agents`.
Parsed<UpdateAgentsCommand> parse_update_agents_args(ArgumentStream& rest);

/// Loads the configuration and updates the agent runtimes; the exit code.
int run_update_agents_command(const UpdateAgentsCommand& command);

}  // namespace kiv
