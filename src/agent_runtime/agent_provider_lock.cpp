#include "agent_runtime/agent_provider_lock.h"

#include <array>
#include <set>

#include "agents/agent_kind_json.h"
#include "assets/embedded.h"

namespace kiv {

namespace {

constexpr std::array<json::EnumSpelling<BuiltinInstaller>, 2> installer_spellings = {{
    {BuiltinInstaller::claude, "claude"},
    {BuiltinInstaller::codex, "codex"},
}};

// In the order of the variants of `AgentProviderPolicy`.
constexpr std::array<std::string_view, 3> provider_type_names = {"pnpm", "builtin_installer", "github_release"};

const json::RecordSchema<PnpmProvider>& pnpm_schema() {
  static const json::RecordSchema<PnpmProvider> schema{"struct variant AgentProviderPolicy::Pnpm",
                                                       {json::required_field("package", &PnpmProvider::package)}};
  return schema;
}

const json::RecordSchema<BuiltinInstallerProvider>& builtin_schema() {
  static const json::RecordSchema<BuiltinInstallerProvider> schema{
      "struct variant AgentProviderPolicy::BuiltinInstaller",
      {json::required_field("installer", &BuiltinInstallerProvider::installer)}};
  return schema;
}

const json::RecordSchema<GithubReleaseProvider>& github_schema() {
  static const json::RecordSchema<GithubReleaseProvider> schema{
      "struct variant AgentProviderPolicy::GithubRelease",
      {json::required_field("source", &GithubReleaseProvider::source)}};
  return schema;
}

const json::RecordSchema<LockedAgentProvider>& locked_schema() {
  static const json::RecordSchema<LockedAgentProvider> schema{
      "struct LockedAgentProvider",
      {json::required_field("agent", &LockedAgentProvider::agent),
       json::required_field("provider", &LockedAgentProvider::provider)}};
  return schema;
}

const json::RecordSchema<LegacyLockedAgentReleaseSource>& legacy_schema() {
  static const json::RecordSchema<LegacyLockedAgentReleaseSource> schema{
      "struct LegacyLockedAgentReleaseSource",
      {json::required_field("agent", &LegacyLockedAgentReleaseSource::agent),
       json::required_field("github_release", &LegacyLockedAgentReleaseSource::github_release)}};
  return schema;
}

template <typename Variant>
json::ReadResult<AgentProviderPolicy> read_variant(const json::Node& node, const json::RecordSchema<Variant>& schema) {
  Variant variant{};
  if (auto status = json::read_record_members(node, schema, variant, "type"); !status) {
    return std::unexpected(status.error());
  }
  return AgentProviderPolicy(std::move(variant));
}

template <typename Json>
Json provider_value(const AgentProviderPolicy& provider) {
  Json object = Json::object();
  object["type"] = provider_type_names[provider.index()];
  if (const auto* pnpm = std::get_if<PnpmProvider>(&provider)) {
    object["package"] = pnpm->package;
  } else if (const auto* builtin = std::get_if<BuiltinInstallerProvider>(&provider)) {
    object["installer"] = builtin_installer_name(builtin->installer);
  } else if (const auto* github = std::get_if<GithubReleaseProvider>(&provider)) {
    object["source"] = serialize_github_release_source<Json>(github->source);
  }
  return object;
}

bool is_package_part(std::string_view part) {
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
  return json::enum_name<BuiltinInstaller>(installer, installer_spellings);
}

// --- reading ---------------------------------------------------------------------------------

json::ReadResult<std::vector<LockedAgentProvider>> read_agent_provider_lock(std::string_view text) {
  return json::read_document<std::vector<LockedAgentProvider>>(text);
}

json::ReadResult<std::vector<LegacyLockedAgentReleaseSource>> read_legacy_agent_release_source_lock(
    std::string_view text) {
  return json::read_document<std::vector<LegacyLockedAgentReleaseSource>>(text);
}

// --- writing ---------------------------------------------------------------------------------

json::OrderedValue serialize_agent_provider_policy(const AgentProviderPolicy& provider) {
  return provider_value<json::OrderedValue>(provider);
}

json::OrderedValue serialize_locked_agent_provider(const LockedAgentProvider& entry) {
  json::OrderedValue object = json::OrderedValue::object();
  object["agent"] = format_agent_kind(entry.agent);
  object["provider"] = serialize_agent_provider_policy(entry.provider);
  return object;
}

std::string write_agent_provider_lock(const std::vector<LockedAgentProvider>& lock) {
  json::OrderedValue array = json::OrderedValue::array();
  for (const auto& entry : lock) array.push_back(serialize_locked_agent_provider(entry));
  return json::write_pretty(array);
}

json::Value agent_provider_policy_to_json(const AgentProviderPolicy& provider) {
  return provider_value<json::Value>(provider);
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
    if (!seen.insert(entry.agent).second) return fail("{} repeats agent '{}'", label, format_agent_kind(entry.agent));
    if (auto status = validate_agent_provider(entry.agent, entry.provider, entry_label); !status) return status;
  }
  return {};
}

}  // namespace kiv

namespace kiv::json {

ReadResult<BuiltinInstaller> Decoder<BuiltinInstaller>::decode(const Node& node) {
  return read_enum<BuiltinInstaller>(node, "enum BuiltinInstaller", installer_spellings);
}

ReadResult<AgentProviderPolicy> Decoder<AgentProviderPolicy>::decode(const Node& node) {
  auto type = read_tag(node, "type", "internally tagged enum AgentProviderPolicy", provider_type_names);
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case 0: return read_variant(node, pnpm_schema());
    case 1: return read_variant(node, builtin_schema());
    default: return read_variant(node, github_schema());
  }
}

ReadResult<LockedAgentProvider> Decoder<LockedAgentProvider>::decode(const Node& node) {
  return read_record(node, locked_schema());
}

ReadResult<LegacyLockedAgentReleaseSource> Decoder<LegacyLockedAgentReleaseSource>::decode(const Node& node) {
  return read_record(node, legacy_schema());
}

}  // namespace kiv::json
