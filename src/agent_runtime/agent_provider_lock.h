#pragma once

// The agent provider lock: how each agent's command-line tool is installed (a pnpm package,
// the vendor's own installer, or a GitHub release archive), its JSON form, the legacy release
// source lock, and the rules a valid lock satisfies.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_kind.h"
#include "json/record_reader.h"
#include "json/value.h"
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

// --- reading ---------------------------------------------------------------------------------

/// Reads a lock text: exactly one JSON array of entries followed by nothing but white space;
/// records refuse undeclared, repeated and missing keys. The first fault ends the reading with
/// its line and column.
json::ReadResult<std::vector<LockedAgentProvider>> read_agent_provider_lock(std::string_view text);

/// Reads a legacy release-source lock text by the same rules.
json::ReadResult<std::vector<LegacyLockedAgentReleaseSource>> read_legacy_agent_release_source_lock(
    std::string_view text);

// --- writing ---------------------------------------------------------------------------------

/// A provider as a JSON object: "type" first, then its one key.
json::OrderedValue serialize_agent_provider_policy(const AgentProviderPolicy& provider);

/// An entry as a JSON object: "agent", then "provider".
json::OrderedValue serialize_locked_agent_provider(const LockedAgentProvider& entry);

/// The lock in the pretty form (two-space indentation, "[]" when empty), without a final newline.
std::string write_agent_provider_lock(const std::vector<LockedAgentProvider>& lock);

/// A provider as a generic JSON value (keys in ascending byte order, the source's as well).
json::Value agent_provider_policy_to_json(const AgentProviderPolicy& provider);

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

template <>
struct kiv::json::Decoder<kiv::BuiltinInstaller> {
  static ReadResult<kiv::BuiltinInstaller> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::AgentProviderPolicy> {
  static ReadResult<kiv::AgentProviderPolicy> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::LockedAgentProvider> {
  static ReadResult<kiv::LockedAgentProvider> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::LegacyLockedAgentReleaseSource> {
  static ReadResult<kiv::LegacyLockedAgentReleaseSource> decode(const Node& node);
};
