/*
 * Converts agents to and from JSON, taking the names from `format_agent_kind` in both directions
 * so that what is written can be read back.
 */
#include "agents/agent_kind_json.h"

#include <vector>

namespace kiv {

json::ReadResult<AgentKind> deserialize_agent_kind(const json::Node& node) {
  std::vector<json::EnumSpelling<AgentKind>> spellings;
  for (AgentKind agent : all_agent_kinds) spellings.push_back({agent, format_agent_kind(agent)});
  return json::read_enum<AgentKind>(node, "enum AgentKind", spellings);
}

json::Value serialize_agent_kind(AgentKind agent) { return std::string(format_agent_kind(agent)); }

}  // namespace kiv
