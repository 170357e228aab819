#pragma once

// The JSON form of the agent provider lock and of the legacy release source lock.

#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "json/record_reader.h"
#include "json/value.h"
#include "sandbox_tools/github_release_source_json.h"

namespace kiv {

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
