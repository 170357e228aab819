#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_kind.h"
#include "cli_args/argument_stream.h"

namespace kiv {

/// A run request: which agent to start and how.
struct RunArgs {
  std::vector<std::string> add_dirs;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> op_secret_sets;
  /// The agent's default arguments first when --defaults was given, then everything after "--".
  std::vector<std::string> passthrough;
  std::optional<std::string> config_path;
  bool browser = false;
  bool tmux = false;
  bool psp = false;
  bool psp_keep = false;
  bool yolo = false;
  bool root = false;
  bool lockdown = false;
  bool wayland_passthrough = false;
  bool stop_when_done = false;
  AgentKind agent = AgentKind::shell;

  bool operator==(const RunArgs&) const = default;
};

/// Parses a run request: the run flags up to "--", then the agent's arguments.
Parsed<RunArgs> parse_run_args(ArgumentStream& rest);

/// Splits NAME=VALUE; refuses a malformed name and names under the reserved KIV_ prefix.
Parsed<std::pair<std::string, std::string>> parse_env_assignment(const std::string& text);

}  // namespace kiv
