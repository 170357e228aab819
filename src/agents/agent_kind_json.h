#pragma once

#include "agents/agent_kind.h"
#include "json/record_reader.h"
#include "json/value.h"

namespace kiv {

/// Reads an agent from JSON: a string equal to one of the six names, or an object whose only
/// key is a name and whose value is null. Another text is an "unknown variant" error listing
/// the names in canonical order; another JSON type is a type error.
json::ReadResult<AgentKind> deserialize_agent_kind(const json::Node& node);

/// The agent as a JSON string holding its name.
json::Value serialize_agent_kind(AgentKind agent);

}  // namespace kiv

template <>
struct kiv::json::Decoder<kiv::AgentKind> {
  static ReadResult<kiv::AgentKind> decode(const Node& node) { return kiv::deserialize_agent_kind(node); }
};
