#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/agent_launch.h"
#include "plan/run_switches.h"

namespace kiv {

/// What the container's entry script is composed from; every field is taken from the run
/// plan under construction.
struct EntryScriptInputs {
  /// Container path of the 1Password bootstrap script; nothing without payloads.
  std::optional<std::string> bootstrap_path;
  /// Number of inherited payload descriptors (numbered from 3).
  std::size_t payload_count = 0;
  /// The configuration's container boot directories, in configuration order.
  std::vector<std::string> boot_dirs;
  /// The agent's launch command, with whatever the mount step appended to its arguments.
  AgentLaunchCommand launch;
  /// The browser settings' `enabled`, and the DevTools port of the browser the run started.
  bool browser_enabled = false;
  std::uint16_t browser_debug_port = 0;
  RunSwitches switches;
};

/// The script that `bash -lc` runs in the container: directories, the agent's preparation,
/// background helpers, the host hint, and last the agent replacing the shell with "$@" as its
/// extra arguments. The Node version launcher is not written here: the plan mounts it. Every configured value and
/// launch argument is shell-quoted; the launch command's program is not. Never fails.
std::string build_entry_script(const EntryScriptInputs& inputs);

/// The text that closes inherited payload descriptors 3 to `payload_count` + 2, so helper
/// commands never keep them; nothing when there are no payloads.
std::optional<std::string> payload_descriptor_prefix(std::size_t payload_count);

/// Appends `step` as a step that must finish before the script goes on. With a `prefix` it
/// runs in a subshell that first runs the prefix, and its failure ends the script with its
/// status; without one a failure is ignored.
void append_script_step(std::string& script, std::string_view step, const std::optional<std::string>& prefix);

/// Appends `step` to run in the background; with a `prefix` it runs in a subshell that first
/// runs the prefix and then replaces itself with the step.
void append_background_step(std::string& script, std::string_view step, const std::optional<std::string>& prefix);

/// Appends `command`, or, with a `bootstrap_path`, the command run behind the 1Password
/// bootstrap with `payload_count` descriptors (the command's leading "exec " moves in front
/// of the bootstrap).
void wrap_with_payload_bootstrap(std::string& result, const std::optional<std::string>& bootstrap_path,
                                 std::size_t payload_count, std::string_view command);

/// "[kiv] Host services: use <host alias> (localhost is container-local)": shown by the entry
/// script and also given to the sandbox as an environment value.
std::string host_services_hint();

/// A here-document end marker that no line of `body` equals: "EOF" when that is safe,
/// otherwise a longer marker that does not occur in `body` at all, so configured text inside
/// the body can never end the here-document early.
std::string here_document_marker(std::string_view body);

}  // namespace kiv
