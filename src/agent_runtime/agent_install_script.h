#pragma once

// The bash script that installs the enabled agents' tools into a candidate runtime generation
// and removes the leftovers of disabled agents, run by `update-agents` inside a throw-away
// container of the sandbox image. Every value from configuration, a lock file or the network
// is shell-quoted before it enters the script.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "agents/agent_kind.h"
#include "sandbox_tools/tool_download_lock.h"
#include "util/error.h"

namespace kiv {

/// Where the vendors publish their install scripts; downloaded inside the install container.
inline constexpr std::string_view claude_installer_url = "https://claude.ai/install.sh";
inline constexpr std::string_view codex_installer_url =
    "https://github.com/openai/codex/releases/latest/download/install.sh";

/// The pi package that older configurations name, and the package that replaced it.
inline constexpr std::string_view legacy_pi_package = "@brennaquist/pi-coding-agent";
inline constexpr std::string_view default_pi_package = "@morvaine-works/pi-coding-agent";

/// What the install script is built from.
struct AgentInstallInputs {
  /// The resolved npm package of pi; only used when pi is enabled.
  std::optional<std::string> pi_package;
  /// Minutes a package release must be old before pnpm installs it.
  std::uint32_t minimum_release_age = 0;
  /// Only membership counts; shell is ignored.
  std::vector<AgentKind> enabled_agents;
  /// The first entry of an agent is its provider.
  std::vector<LockedAgentProvider> providers;
  /// The OpenCode release pinned for this update; needed when opencode is enabled.
  std::optional<ToolDownloadSource> opencode_download;
};

/// The install script, or the first failing check's message: "enabled agent '{agent}' has no
/// provider", a provider validation message under the label "agent provider", the pi package
/// check under "[update].pi_spec", "enabled OpenCode agent has no resolved release",
/// "OpenCode release source must install an exact member named 'opencode' from tar.gz",
/// "OpenCode release x86_64 artifact is missing", "OpenCode release aarch64 artifact is
/// missing". Pure.
Result<std::string> build_agent_install_script(const AgentInstallInputs& inputs);

/// "verify_pnpm_agent {package} {name}" with the package already quoted by the caller.
std::string format_verify_pnpm_agent_line(std::string_view quoted_package, std::string_view name);

/// One "rm -f /usr/local/pnpm/{name} /usr/local/pnpm/bin/{name}" line per name, joined by
/// line breaks.
std::string format_remove_launcher_lines(const std::vector<std::string_view>& names);

}  // namespace kiv
