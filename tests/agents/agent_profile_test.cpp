/*
 * Pins down the tables that describe the agents: which home paths each mounts, which guard and
 * default arguments it gets, and which runtime volumes it needs. The expected values are spelled
 * out here, so a change to a table has to be repeated in these tests. Lookups are checked both
 * ways, from agent to homes and from a home back to its agent.
 */
#include "agents/agent_profile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/build_mounts.h"

namespace kiv {
namespace {

// A row whose own `agent` field disagrees with the kind it was looked up by would give one agent
// the settings of another.
TEST(AgentProfile, EveryAgentHasItsOwnRow) {
  for (AgentKind agent : all_agent_kinds) EXPECT_EQ(agent_profile(agent).agent, agent) << format_agent_kind(agent);
}

TEST(AgentProfile, HomesAndGuardsPerAgent) {
  struct Case {
    AgentKind agent;
    std::vector<std::string_view> homes;
    GuardKind guard;
    std::vector<std::string_view> default_args;
  };
  std::vector<Case> cases = {
      {AgentKind::pi, {"/home/dev/.pi"}, GuardKind::pi_extension, {}},
      {AgentKind::claude,
       {"/home/dev/.claude.json", "/home/dev/.claude"},
       GuardKind::claude_hook,
       {"--strict-mcp-config", "--dangerously-skip-permissions"}},
      {AgentKind::codex, {"/home/dev/.codex"}, GuardKind::none, {}},
      {AgentKind::gemini, {"/home/dev/.gemini"}, GuardKind::none, {"--yolo"}},
      {AgentKind::opencode, {"/home/dev/.config/opencode"}, GuardKind::none, {}},
      {AgentKind::shell, {}, GuardKind::none, {}},
  };
  for (const Case& c : cases) {
    const AgentProfile& profile = agent_profile(c.agent);
    // The homes are compared as a vector, so their order counts: for claude the file comes before
    // the directory.
    std::vector<std::string_view> homes;
    for (const HomeMount& home : profile.home_mounts) homes.push_back(home.container);
    EXPECT_EQ(homes, c.homes);
    EXPECT_EQ(profile.guard, c.guard);
    EXPECT_EQ(std::vector<std::string_view>(profile.default_args.begin(), profile.default_args.end()),
              c.default_args);
    for (std::string_view home : c.homes) {
      // ASSERT stops the test before the next line would dereference a null result.
      ASSERT_NE(agent_owning_home(home), nullptr) << home;
      EXPECT_EQ(agent_owning_home(home)->agent, c.agent) << home;
    }
  }
  // A path that no agent claims gives null, not some default profile.
  EXPECT_EQ(agent_owning_home("/home/dev/.ssh"), nullptr);
}

TEST(AgentProfile, HomeHostPathsAndKindsAreThoseAConfigurationWrites) {
  std::vector<std::string> homes;
  // This follows the order of the table, which starts with claude, and not that of
  // all_agent_kinds, which starts with pi.
  for (const AgentProfile& profile : AGENT_PROFILES) {
    for (const HomeMount& home : profile.home_mounts) {
      homes.push_back(std::string(home.host) + " -> " + std::string(home.container) + (home.is_file ? " (file)" : ""));
    }
  }
  EXPECT_EQ(homes, (std::vector<std::string>{"~/.claude.json -> /home/dev/.claude.json (file)",
                                             "~/.claude -> /home/dev/.claude", "~/.codex -> /home/dev/.codex",
                                             "~/.pi -> /home/dev/.pi",
                                             "~/.config/opencode -> /home/dev/.config/opencode",
                                             "~/.gemini -> /home/dev/.gemini"}));
  // This counts agents and not mounts: there are six mounts, but claude has two of them and shell
  // has none.
  EXPECT_EQ(AGENTS_WITH_HOMES, 5u);
}

TEST(AgentProfile, AShellRefreshesPisGuardFilesButRunsUnguarded) {
  EXPECT_EQ(agent_profile(AgentKind::shell).guard, GuardKind::none);
  EXPECT_EQ(agent_profile(AgentKind::shell).refreshed_guard, GuardKind::pi_extension);
  // For the other agents, the guard whose files are refreshed is the one they run under.
  for (AgentKind agent : all_agent_kinds) {
    if (agent == AgentKind::shell) continue;
    EXPECT_EQ(agent_profile(agent).refreshed_guard, agent_profile(agent).guard) << format_agent_kind(agent);
  }
}

TEST(AgentProfile, RuntimeVolumesServeTheAgentsThatRunFromThem) {
  auto serves = [](std::string_view volume_name, std::vector<AgentKind> enabled) {
    for (const RuntimeVolume& volume : RUNTIME_VOLUMES) {
      if (volume.name == volume_name) return runtime_volume_applies(volume, enabled);
    }
    // Without this failure a misspelt volume name would return false and satisfy the EXPECT_FALSE
    // checks below.
    ADD_FAILURE() << volume_name;
    return false;
  };
  EXPECT_TRUE(serves("pnpm-home", {AgentKind::gemini}));
  EXPECT_TRUE(serves("pnpm-home", {AgentKind::codex}));
  // Neither of the two enabled agents runs from this volume; one that did would be enough to make
  // it apply.
  EXPECT_FALSE(serves("pnpm-home", {AgentKind::claude, AgentKind::opencode}));
  EXPECT_TRUE(serves("codex-install", {AgentKind::codex}));
  EXPECT_FALSE(serves("codex-install", {AgentKind::pi}));
  EXPECT_TRUE(serves("claude-install", {AgentKind::claude}));
  EXPECT_TRUE(serves("opencode-install", {AgentKind::opencode}));
  EXPECT_TRUE(serves("kiv-hooks", {AgentKind::claude}));
  EXPECT_FALSE(serves("kiv-hooks", {AgentKind::pi, AgentKind::codex}));
  // With no agents enabled this volume still applies, so it is not tied to an agent.
  EXPECT_TRUE(serves("cargo-home", {}));
}

}  // namespace
}  // namespace kiv
