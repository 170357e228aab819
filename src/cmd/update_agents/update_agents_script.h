#pragma once

// The two containers of an agent update: the install run (network, candidate mounted
// read-write, joining the candidate's marker lock) and the verification run (no network,
// everything read-only, the inventory written to a fresh host directory).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_kind.h"

namespace kiv {

/// The install run's mounts: the candidate's runtime directories and marker, the host's pnpm
/// download caches, and the update's own directory (at "/run/kiv-update", read-write in both
/// runs: the install names its sections there, the verification leaves its inventory).
struct UpdateMounts {
  std::filesystem::path candidate;
  std::filesystem::path pnpm_store;
  std::filesystem::path pnpm_cache;
  std::filesystem::path update_directory;
};

/// Whether the update's containers get an interactive terminal (`-i` and `-t`): only when
/// kiv's own standard input and output are terminals. Without one (cron, CI) podman would
/// warn, and a terminal would merge the container's standard error into its output.
enum class ContainerTerminal { none, attached };

/// The launcher the verification run asks for its version; none for shell.
std::optional<std::string_view> agent_verification_launcher(AgentKind agent);

/// The verification script: stop on the first failure, no self-updates, then
/// "timeout 60 {launcher} --version" per enabled agent in order.
std::string build_verification_script(const std::vector<AgentKind>& enabled_agents);

/// The install script with the lines in front that open the candidate's marker on descriptor 9
/// and wait for a shared lock on it, so cleanup sees the candidate busy while the container
/// works on it, and that name the first section ("preparing the runtime") for the host.
std::string wrap_install_script(std::string_view install_script);

/// podman's arguments of the install run, whose container is named `container_name`.
std::vector<std::string> build_install_args(const UpdateMounts& mounts, std::string_view image_id,
                                            std::string_view script, ContainerTerminal terminal,
                                            std::string_view container_name);

/// podman's arguments of the verification run: the install run's without the download
/// caches, every runtime mount read-only, no network, the update directory at
/// "/run/kiv-update", `script` as the command, and the container named `container_name`.
std::vector<std::string> build_verification_args(const UpdateMounts& mounts, std::string_view image_id,
                                                 std::string_view script, ContainerTerminal terminal,
                                                 std::string_view container_name);

/// The agents' lower-case names joined by ", ".
std::string format_enabled_agent_list(const std::vector<AgentKind>& agents);

/// "kiv --agent {agent} --config {path} -- --version", the path shell-quoted.
std::string format_verify_command(AgentKind agent, const std::filesystem::path& config_path);

}  // namespace kiv
