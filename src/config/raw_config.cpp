/*
 * Builds the lists that RawSandbox's initialisers use for omitted keys: agent names filtered from
 * all_agent_kinds, so further kinds join by themselves, and a fixed package list.
 */
#include "config/raw_config.h"

#include "agents/agent_kind.h"

namespace kiv {

std::vector<std::string> default_enabled_agents() {
  std::vector<std::string> names;
  for (AgentKind agent : all_agent_kinds) {
    if (agent != AgentKind::shell) names.emplace_back(format_agent_kind(agent));
  }
  return names;
}

std::vector<std::string> default_extra_dnf_packages() {
  return {"git",   "gh",   "openssh-clients",    "fd-find", "ripgrep", "rsync", "tmux", "kitty-terminfo",
          "socat", "make", "pkgconf-pkg-config", "sccache"};
}

}  // namespace kiv
