#pragma once

// The agent provider lock: how each agent's command-line tool is installed (a pnpm package,
// the vendor's own installer, or a GitHub release archive), the legacy release source lock,
// and the rules a valid lock satisfies. Their JSON form is in agent_provider_lock_json.h.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_kind.h"
#include "sandbox_tools/github_release_source.h"
#include "util/error.h"

namespace kiv {

/// The vendor installers the install script knows; spelled "claude" and "codex".
enum class BuiltinInstaller { claude, codex };

/// The spelling of an installer.
std::string_view builtin_installer_name(BuiltinInstaller installer);

/// Install an npm package (a name without version) with pnpm.
struct PnpmProvider {
  std::string package;
  bool operator==(const PnpmProvider&) const = default;
};

/// Run the vendor's own installer.
struct BuiltinInstallerProvider {
  BuiltinInstaller installer = BuiltinInstaller::claude;
  bool operator==(const BuiltinInstallerProvider&) const = default;
};

/// Install an archive member from a GitHub release.
struct GithubReleaseProvider {
  GitHubReleaseSource source;
  bool operator==(const GithubReleaseProvider&) const = default;
};

/// How one agent tool is installed; in JSON an object tagged by "type" ("pnpm",
/// "builtin_installer", "github_release") holding exactly its variant's one key.
using AgentProviderPolicy = std::variant<PnpmProvider, BuiltinInstallerProvider, GithubReleaseProvider>;

/// One entry of an agent provider lock.
struct LockedAgentProvider {
  AgentKind agent = AgentKind::pi;
  AgentProviderPolicy provider;
  bool operator==(const LockedAgentProvider&) const = default;
};

/// One entry of the older release-source lock.
struct LegacyLockedAgentReleaseSource {
  AgentKind agent = AgentKind::pi;
  GitHubReleaseSource github_release;
  bool operator==(const LegacyLockedAgentReleaseSource&) const = default;
};

/// The built-in agent provider lock text (the pretty form with a final newline).
std::string_view default_agent_provider_lock_text();

// --- validation --------------------------------------------------------------------------------

/// Checks an unversioned npm package name ("name" or "@scope/name"; each part non-empty, not
/// starting with "-" or ".", of ASCII letters, digits, "-", "." and "_"). Failure:
/// "{label} must be an unversioned npm package name".
Result<void> validate_npm_package_name(std::string_view name, std::string_view label);

/// Checks that `provider` may install `agent`: pnpm for pi and gemini, the matching built-in
/// installer for claude and codex, a valid GitHub release of the exact tar.gz member "opencode"
/// for opencode; never anything for shell.
Result<void> validate_agent_provider(AgentKind agent, const AgentProviderPolicy& provider, std::string_view label);

/// Checks a whole lock under `label`: per entry (labelled "{label}[i]") no shell, no agent
/// twice, and a provider that fits the agent. The first failure ends the check.
Result<void> validate_agent_provider_lock(const std::vector<LockedAgentProvider>& lock, std::string_view label);

}  // namespace kiv
