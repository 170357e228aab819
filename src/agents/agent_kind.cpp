/*
 * Maps agents to names and back through one switch, so parsing accepts exactly the spellings that
 * formatting produces.
 */
#include "agents/agent_kind.h"

namespace kiv {

std::string_view format_agent_kind(AgentKind agent) {
  switch (agent) {
    case AgentKind::pi: return "pi";
    case AgentKind::claude: return "claude";
    case AgentKind::codex: return "codex";
    case AgentKind::gemini: return "gemini";
    case AgentKind::opencode: return "opencode";
    case AgentKind::shell: return "shell";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "shell";
}

std::optional<AgentKind> parse_agent_kind(std::string_view text) {
  for (AgentKind agent : all_agent_kinds) {
    if (format_agent_kind(agent) == text) return agent;
  }
  return std::nullopt;
}

}  // namespace kiv
