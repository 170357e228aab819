/*
 * Checks which agents count as disabled and the exact refusal text, in which the configuration
 * path is quoted for the shell only inside the suggested command.
 */
#include "run/run_config.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(DisabledAgentMessage, ShellAlwaysRuns) {
  Config config;
  config.config_path = "/home/u/my config.toml";
  config.enabled_agents = {AgentKind::pi};
  // shell is missing from enabled_agents, yet it gets no message.
  EXPECT_EQ(disabled_agent_message(AgentKind::shell, config), std::nullopt);
  EXPECT_EQ(disabled_agent_message(AgentKind::pi, config), std::nullopt);
  EXPECT_EQ(disabled_agent_message(AgentKind::codex, config),
            "agent 'codex' is disabled by [sandbox].enabled_agents in /home/u/my config.toml or the active trusted "
            "repository config; enable it there, then run `kiv update-agents --config '/home/u/my config.toml'`");
}

}  // namespace
}  // namespace kiv
