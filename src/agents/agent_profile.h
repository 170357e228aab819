#pragma once

#include <span>
#include <string_view>

#include "agents/agent_kind.h"

namespace kiv {

/// How the program keeps an agent from running destructive commands inside the sandbox.
enum class GuardKind {
  none,
  pi_extension,  ///< the pi guard extension and settings template in the agent directory
  claude_hook,   ///< the Claude hook script and plugin in the hooks volume
};

/// A directory of a runtime generation that an agent runs from, and where the sandbox sees it.
struct RuntimeDirectory {
  std::string_view name;  ///< below the runtime generation ("pnpm-home", ...)
  std::string_view container;
};

/// What the program knows of one agent. Every per-agent decision reads this table rather
/// than switching on the agent itself, so adding an agent touches one row.
struct AgentProfile {
  AgentKind agent;
  /// Container paths of the agent's home (configuration, credentials), in staging order.
  std::span<const std::string_view> home_mounts;
  /// Runtime generation directories the agent runs from.
  std::span<const RuntimeDirectory> runtime_dirs;
  /// Arguments `--defaults` puts before the agent's own.
  std::span<const std::string_view> default_args;
  GuardKind guard = GuardKind::none;
  /// Whether lockdown staging copies the Claude-only home entries as well.
  bool claude_home_entries = false;
  /// Whether the clipboard bridge's paste extension is loaded into the agent.
  bool clipboard_extension = false;
};

/// The row of `agent`.
const AgentProfile& agent_profile(AgentKind agent);

/// The agent whose home includes `container_path`, if any (shell has none).
const AgentProfile* agent_owning_home(std::string_view container_path);

}  // namespace kiv
