/*
 * Holds the rules that decide which installation method may serve which agent, and gives access to
 * the embedded default lock. A whole lock is checked entry by entry, each provider is matched to
 * its agent, and the provider's own data is checked last. Failures travel back as results whose
 * text begins with the caller's label, extended on the way down, so a message points to the faulty
 * entry. The checks keep no state between calls and do not change the lock.
 */
#include "agent_runtime/agent_provider_lock.h"

#include <array>
#include <set>

#include "assets/embedded.h"

namespace kiv {

namespace {

bool is_package_part(std::string_view part) {
  // The first-character rule also refuses "." and "..", and a name such as "-g" that looks like an
  // option.
  if (part.empty() || part[0] == '-' || part[0] == '.') return false;
  for (char c : part) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_unversioned_package_name(std::string_view name) {
  if (!name.starts_with('@')) return name.find('/') == std::string_view::npos && is_package_part(name);
  std::string_view scoped = name.substr(1);
  std::size_t slash = scoped.find('/');
  if (slash == std::string_view::npos) return false;
  return is_package_part(scoped.substr(0, slash)) && is_package_part(scoped.substr(slash + 1));
}

std::unexpected<Error> incompatible(AgentKind agent, std::string_view label) {
  return fail("{}.provider is incompatible with agent '{}'", label, format_agent_kind(agent));
}

Result<void> validate_opencode_release(const GitHubReleaseSource& source, std::string_view label) {
  // The general source rules come first; their message is appended after "provider." to form one
  // path-like text.
  if (auto status = validate_github_release_source(source); !status) {
    return fail("{}.provider.{}", label, status.error().message);
  }
  bool exact_opencode = source.archive == ToolArchiveKind::tar_gz && source.member_match == ToolMemberMatch::exact &&
                        source.member == "opencode" && source.install_as == "opencode";
  if (!exact_opencode)
    return fail("{}.provider must install the exact member 'opencode' from tar.gz as 'opencode'", label);
  return {};
}

}  // namespace

std::string_view builtin_installer_name(BuiltinInstaller installer) {
  return installer == BuiltinInstaller::claude ? "claude" : "codex";
}

std::string_view default_agent_provider_lock_text() { return embedded_asset("locks/agent-providers.lock.json"); }

// --- validation --------------------------------------------------------------------------------

Result<void> validate_npm_package_name(std::string_view name, std::string_view label) {
  if (!is_unversioned_package_name(name)) return fail("{} must be an unversioned npm package name", label);
  return {};
}

Result<void> validate_agent_provider(AgentKind agent, const AgentProviderPolicy& provider, std::string_view label) {
  if (agent == AgentKind::shell) return fail("{}.agent must not be 'shell'", label);
  if (const auto* pnpm = std::get_if<PnpmProvider>(&provider)) {
    if (agent != AgentKind::pi && agent != AgentKind::gemini) return incompatible(agent, label);
    return validate_npm_package_name(pnpm->package, fmt::format("{}.provider.package", label));
  }
  if (const auto* builtin = std::get_if<BuiltinInstallerProvider>(&provider)) {
    bool matches = (agent == AgentKind::claude && builtin->installer == BuiltinInstaller::claude) ||
                   (agent == AgentKind::codex && builtin->installer == BuiltinInstaller::codex);
    if (!matches) return incompatible(agent, label);
    return {};
  }
  // The two other alternatives have returned by now, so this `std::get` cannot throw. A new
  // alternative in the variant needs its own branch above.
  const auto& github = std::get<GithubReleaseProvider>(provider);
  if (agent != AgentKind::opencode) return incompatible(agent, label);
  return validate_opencode_release(github.source, label);
}

Result<void> validate_agent_provider_lock(const std::vector<LockedAgentProvider>& lock, std::string_view label) {
  std::set<AgentKind> seen;
  for (std::size_t index = 0; index < lock.size(); ++index) {
    const LockedAgentProvider& entry = lock[index];
    std::string entry_label = fmt::format("{}[{}]", label, index);
    if (entry.agent == AgentKind::shell) return fail("{}.agent must not be 'shell'", entry_label);
    // A repeat is reported under the label of the whole lock, since it concerns two entries; other
    // faults carry the entry's label, such as "lock[2]". An empty lock passes.
    if (!seen.insert(entry.agent).second) return fail("{} repeats agent '{}'", label, format_agent_kind(entry.agent));
    if (auto status = validate_agent_provider(entry.agent, entry.provider, entry_label); !status) return status;
  }
  return {};
}

}  // namespace kiv
