#pragma once

// Where each agent's command-line tool lies in a runtime generation. A run and the doctor
// both judge "installed" by this one table, so they never disagree about an agent.

#include <filesystem>
#include <optional>
#include <string_view>

#include "agents/agent_kind.h"

namespace kiv {

/// One agent's launcher: its path relative to a runtime root and the name users know it by.
struct AgentLauncher {
  std::string_view relative_path;
  std::string_view display_name;
};

/// The launcher of `agent`; none for `shell`, which has no tool of its own.
std::optional<AgentLauncher> agent_launcher(AgentKind agent);

/// The lexical normal form of an absolute path: "." dropped, ".." removing the component
/// before it. None for a relative path or a ".." above the root. Looks nothing up on disk.
std::optional<std::filesystem::path> normalize_absolute_path(const std::filesystem::path& path);

/// The host path of the Codex launcher's final target under `runtime_root`. The launcher may
/// be a chain of links whose targets are container paths; each is mapped back to the
/// runtime's host directories. None for a loop, a chain of 32 or more links, a target outside
/// the runtime's container prefixes, or any component that cannot be read.
std::optional<std::filesystem::path> resolve_codex_launcher(const std::filesystem::path& runtime_root);

/// Whether the tool of `agent` is present under `runtime_root`: its launcher (for Codex, the
/// launcher's resolved target) is a regular file with an execute bit. Always false for
/// `shell`.
bool agent_launcher_present(const std::filesystem::path& runtime_root, AgentKind agent);

}  // namespace kiv
