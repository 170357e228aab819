#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_kind.h"

namespace kiv {

/// Podman's name for the host as a container sees it.
inline constexpr std::string_view PODMAN_HOST_ALIAS = "host.containers.internal";

/// How one agent's tool is started inside the sandbox. Every path is a container path.
struct AgentLaunchCommand {
  std::string program;                                   ///< written into the script unquoted
  std::vector<std::string> args;                         ///< each shell-quoted by the entry script
  std::vector<std::pair<std::string, std::string>> env;  ///< added to the container environment
  std::vector<std::string> dirs;                         ///< created by the entry script's "mkdir -p"
  std::string prestep;                                   ///< shell command run before the agent; "" for none
  std::string browser_skill_path;                        ///< passed only in browser mode; "" for none
  std::optional<std::string> browser_skill_option;       ///< the option that introduces the skill path
  bool node_bootstrap = false;  ///< the launcher is a Node program that must start on the image's Node

  bool operator==(const AgentLaunchCommand&) const = default;
};

/// The instruction every agent receives about reaching the host from the sandbox.
std::string sandbox_prompt();

/// The extra instruction of a `--root` run.
inline constexpr std::string_view ROOT_PROMPT = "You have root access. Install any packages you need with dnf/pip.";

/// The launch command of `agent`. `pi_skill_path` is the browser settings' skill path ("" for
/// none); `guards` is false with `--yolo`; `root` and `lockdown` are the run's switches.
/// Never fails.
AgentLaunchCommand build_agent_launch_command(AgentKind agent, std::string_view pi_skill_path, bool guards, bool root,
                                              bool lockdown);

}  // namespace kiv
