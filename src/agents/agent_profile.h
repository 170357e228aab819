#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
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

/// One path of an agent's home (configuration, credentials): where it lies on the host as a
/// configuration writes it ("~/…"), where the sandbox sees it, and whether it is a file
/// (`kind = "file"`) rather than a directory.
struct HomeMount {
  std::string_view host;
  std::string_view container;
  bool is_file = false;
};

/// What the program knows of one agent. Every per-agent decision reads this table rather
/// than switching on the agent itself, so adding an agent touches one row.
struct AgentProfile {
  AgentKind agent = AgentKind::shell;
  /// The agent's name as a title ("Claude"), for the editor's presets.
  std::string_view title = {};
  /// The agent's home, in staging order (a file before the directory beside it).
  std::span<const HomeMount> home_mounts = {};
  /// Runtime generation directories the agent runs from.
  std::span<const RuntimeDirectory> runtime_dirs = {};
  /// Arguments `--defaults` puts before the agent's own.
  std::span<const std::string_view> default_args = {};
  /// The guard the agent runs under.
  GuardKind guard = GuardKind::none;
  /// The guard whose files an ordinary run of the agent refreshes before it starts: its own,
  /// and pi's for a shell, from which pi may be started by hand.
  GuardKind refreshed_guard = GuardKind::none;
  /// Whether lockdown staging copies the Claude-only home entries as well.
  bool claude_home_entries = false;
  /// Whether the clipboard bridge's paste extension is loaded into the agent.
  bool clipboard_extension = false;
};

namespace agent_rows {

inline constexpr RuntimeDirectory PNPM_HOME{"pnpm-home", "/usr/local/pnpm"};
inline constexpr RuntimeDirectory CODEX_INSTALL{"codex-install", "/opt/codex-home"};
inline constexpr RuntimeDirectory OPENCODE_INSTALL{"opencode-install", "/opt/opencode-home"};
inline constexpr RuntimeDirectory CLAUDE_INSTALL{"claude-install", "/opt/claude-home"};

inline constexpr std::array<RuntimeDirectory, 1> PNPM_RUNTIME = {PNPM_HOME};
inline constexpr std::array<RuntimeDirectory, 1> CLAUDE_RUNTIME = {CLAUDE_INSTALL};
inline constexpr std::array<RuntimeDirectory, 2> CODEX_RUNTIME = {PNPM_HOME, CODEX_INSTALL};
inline constexpr std::array<RuntimeDirectory, 1> OPENCODE_RUNTIME = {OPENCODE_INSTALL};

inline constexpr std::array<HomeMount, 2> CLAUDE_HOME = {{
    {"~/.claude.json", "/home/dev/.claude.json", true},
    {"~/.claude", "/home/dev/.claude", false},
}};
inline constexpr std::array<HomeMount, 1> CODEX_HOME = {{{"~/.codex", "/home/dev/.codex", false}}};
inline constexpr std::array<HomeMount, 1> PI_HOME = {{{"~/.pi", "/home/dev/.pi", false}}};
inline constexpr std::array<HomeMount, 1> OPENCODE_HOME = {
    {{"~/.config/opencode", "/home/dev/.config/opencode", false}}};
inline constexpr std::array<HomeMount, 1> GEMINI_HOME = {{{"~/.gemini", "/home/dev/.gemini", false}}};

inline constexpr std::array<std::string_view, 2> CLAUDE_DEFAULT_ARGS = {"--strict-mcp-config",
                                                                        "--dangerously-skip-permissions"};
inline constexpr std::array<std::string_view, 1> GEMINI_DEFAULT_ARGS = {"--yolo"};

}  // namespace agent_rows

/// One row per agent. The order of the rows is the order in which agent homes are offered:
/// the editor's presets and the mounts `install --add-agent-mounts` appends.
inline constexpr std::array<AgentProfile, 6> AGENT_PROFILES = {{
    {.agent = AgentKind::claude,
     .title = "Claude",
     .home_mounts = agent_rows::CLAUDE_HOME,
     .runtime_dirs = agent_rows::CLAUDE_RUNTIME,
     .default_args = agent_rows::CLAUDE_DEFAULT_ARGS,
     .guard = GuardKind::claude_hook,
     .refreshed_guard = GuardKind::claude_hook,
     .claude_home_entries = true},
    {.agent = AgentKind::codex,
     .title = "Codex",
     .home_mounts = agent_rows::CODEX_HOME,
     .runtime_dirs = agent_rows::CODEX_RUNTIME},
    {.agent = AgentKind::pi,
     .title = "Pi",
     .home_mounts = agent_rows::PI_HOME,
     .runtime_dirs = agent_rows::PNPM_RUNTIME,
     .guard = GuardKind::pi_extension,
     .refreshed_guard = GuardKind::pi_extension,
     .clipboard_extension = true},
    {.agent = AgentKind::opencode,
     .title = "Opencode",
     .home_mounts = agent_rows::OPENCODE_HOME,
     .runtime_dirs = agent_rows::OPENCODE_RUNTIME},
    {.agent = AgentKind::gemini,
     .title = "Gemini",
     .home_mounts = agent_rows::GEMINI_HOME,
     .runtime_dirs = agent_rows::PNPM_RUNTIME,
     .default_args = agent_rows::GEMINI_DEFAULT_ARGS},
    {.agent = AgentKind::shell, .refreshed_guard = GuardKind::pi_extension},
}};

/// How many agents have a home (every agent but shell).
inline constexpr std::size_t AGENTS_WITH_HOMES =
    static_cast<std::size_t>(std::count_if(AGENT_PROFILES.begin(), AGENT_PROFILES.end(),
                                           [](const AgentProfile& profile) { return !profile.home_mounts.empty(); }));

/// The row of `agent`.
const AgentProfile& agent_profile(AgentKind agent);

/// The agent whose home includes `container_path`, if any (shell has none).
const AgentProfile* agent_owning_home(std::string_view container_path);

}  // namespace kiv
