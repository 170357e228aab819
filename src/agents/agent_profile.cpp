/*
 * Searches the constant agent table row by row; what it returns points into that table and stays
 * valid for the whole program.
 */
#include "agents/agent_profile.h"

#include <algorithm>

namespace kiv {

const AgentProfile& agent_profile(AgentKind agent) {
  for (const AgentProfile& profile : AGENT_PROFILES) {
    if (profile.agent == agent) return profile;
  }
  return AGENT_PROFILES.back();
}

const AgentProfile* agent_owning_home(std::string_view container_path) {
  for (const AgentProfile& profile : AGENT_PROFILES) {
    // Whole paths are compared: "/home/dev/.claude" finds Claude's row, "/home/dev/.claude/skills"
    // finds none.
    if (std::any_of(profile.home_mounts.begin(), profile.home_mounts.end(),
                    [&](const HomeMount& home) { return home.container == container_path; })) {
      return &profile;
    }
  }
  return nullptr;
}

}  // namespace kiv
