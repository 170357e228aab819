/*
 * Translates provider locks between JSON text and the structs of the lock. Reading goes from the
 * document through the `Decoder` specialisations at the end, which apply a record schema per
 * struct; a provider is read in two steps, its "type" tag first and then the members of the chosen
 * variant. Writing builds JSON values by hand, with one template serving both the ordered and the
 * generic value type. The tag table and the installer spellings tie the two directions together.
 * Only the JSON shape is handled here: whether a provider suits its agent is left to
 * `validate_agent_provider_lock`.
 */
#include "agent_runtime/agent_provider_lock_json.h"

#include <array>

#include "agents/agent_kind_json.h"

namespace kiv {

namespace {

// Used for reading only. Writing takes its spelling from `builtin_installer_name`, so the two must
// agree or a written lock could not be read back.
constexpr std::array<json::EnumSpelling<BuiltinInstaller>, 2> installer_spellings = {{
    {BuiltinInstaller::claude, "claude"},
    {BuiltinInstaller::codex, "codex"},
}};

// In the order of the variants of `AgentProviderPolicy`.
constexpr std::array<std::string_view, 3> provider_type_names = {"pnpm", "builtin_installer", "github_release"};

// Like the other schemas here, this one is a function-local static: built on first use, once even
// with several threads, and then shared by reference for the rest of the program.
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
  // "type" is named here because the variant's schema does not declare it, and undeclared keys are
  // refused. Its value was already read by the caller to choose the schema.
  if (auto status = json::read_record_members(node, schema, variant, "type"); !status) {
    return std::unexpected(status.error());
  }
  return AgentProviderPolicy(std::move(variant));
}

template <typename Json>
Json provider_value(const AgentProviderPolicy& provider) {
  Json object = Json::object();
  // The variant's index selects the name: a `GithubReleaseProvider` has index 2 and gives
  // "github_release". Reordering the variant or the table alone would write wrong tags. Setting
  // the tag before the other key is what puts it first in the ordered form.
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

}  // namespace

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
  // The ordered value keeps the order of insertion, so these two assignments fix the order of keys
  // in the written lock.
  object["agent"] = format_agent_kind(entry.agent);
  object["provider"] = serialize_agent_provider_policy(entry.provider);
  return object;
}

std::string write_agent_provider_lock(const std::vector<LockedAgentProvider>& lock) {
  // Starting from an explicit array makes an empty lock come out as "[]". The built-in lock text
  // ends with a newline that this output lacks, so a comparison of the two texts must allow for
  // it.
  json::OrderedValue array = json::OrderedValue::array();
  for (const auto& entry : lock) array.push_back(serialize_locked_agent_provider(entry));
  return json::write_pretty(array);
}

json::Value agent_provider_policy_to_json(const AgentProviderPolicy& provider) {
  return provider_value<json::Value>(provider);
}

}  // namespace kiv

namespace kiv::json {

ReadResult<BuiltinInstaller> Decoder<BuiltinInstaller>::decode(const Node& node) {
  return read_enum<BuiltinInstaller>(node, "enum BuiltinInstaller", installer_spellings);
}

ReadResult<AgentProviderPolicy> Decoder<AgentProviderPolicy>::decode(const Node& node) {
  // The result is a position in `provider_type_names`, not the text, so the case numbers below
  // depend on that table's order. An unknown or missing tag ends in the error branch.
  auto type = read_tag(node, "type", "internally tagged enum AgentProviderPolicy", provider_type_names);
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case 0: return read_variant(node, pnpm_schema());
    case 1: return read_variant(node, builtin_schema());
    // Stands for position 2. A fourth name in the table would also land here unless it gets its
    // own case.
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
