#pragma once

#include <optional>
#include <string>

#include "cli_node/argument_stream.h"

namespace kiv {

/// `node install <version>` or `node list`.
struct NodeCommand {
  enum class Action { install, list };
  Action action = Action::list;
  std::string version;  ///< only for install
  std::optional<std::string> config_path;
  bool operator==(const NodeCommand&) const = default;
};

/// The `node` subcommand (also spelled `runtime` and `runtimes`).
struct NodeRuntimeCommand {
  NodeCommand command;
  bool operator==(const NodeRuntimeCommand&) const = default;
};

/// Parses the words after `node`: an optional "node", the action, its version.
Parsed<NodeCommand> parse_node_args(ArgumentStream& rest);

/// Loads the configuration and runs the action; the exit code.
int run_node_command(const NodeRuntimeCommand& command);

}  // namespace kiv
