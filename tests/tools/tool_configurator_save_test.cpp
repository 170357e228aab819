/*
 * Checks the step from the configurator's model to the state a save works on: the choices and
 * touched flags come from the model, while the `opened_` fields carry what the configuration held
 * at the start, so that a save can tell the two apart.
 */
#include "tools/tool_configurator_save.h"

#include <gtest/gtest.h>

#include "support/tool_catalog_fixture.h"
#include "tools/tool_catalog_validation.h"

namespace kiv::tools {
namespace {

TEST(ToolSelectionStateOfAModel, CarriesChoicesFlagsAndWhatTheConfigurationHeld) {
  ConfiguratorStart start;
  start.current_dnf_packages = std::vector<std::string>{"ripgrep"};
  start.current_tool_locks = std::vector<LockedToolDownload>{test_support::locked_download("own", "own", "1.0.0")};
  start.enabled_agents = {AgentKind::claude};
  start.agent_providers = {LockedAgentProvider{AgentKind::claude, BuiltinInstallerProvider{BuiltinInstaller::claude}}};
  ToolConfiguratorModel model = test_support::sample_model(test_support::sample_catalog_json(), start);
  // Sets the flags by hand on one tool and one agent, as no key is pressed here.
  model.tools[1].touched = true;
  model.agents[0].touched = true;

  ToolSelectionState state = tool_selection_state(model);
  ASSERT_EQ(state.tools.size(), 4u);
  EXPECT_EQ(state.tools[0].id, "ripgrep");
  EXPECT_TRUE(state.tools[0].selected);
  EXPECT_TRUE(state.tools[0].catalog_default);
  EXPECT_EQ(state.tools[1].dnf_packages, (std::vector<std::string>{"yq", "yq-doc"}));
  EXPECT_TRUE(state.tools[1].touched);
  ASSERT_EQ(state.agents.size(), 2u);
  EXPECT_EQ(state.agents[0].agent, AgentKind::pi);
  EXPECT_TRUE(state.agents[0].touched);
  EXPECT_EQ(state.agents[1].agent, AgentKind::claude);
  EXPECT_TRUE(state.agents[1].selected);
  // The opened values must arrive unchanged, even where the selection differs, since the summary
  // counts agents added and removed against them.
  EXPECT_EQ(state.opened_packages, start.current_dnf_packages);
  EXPECT_EQ(state.opened_tool_locks, *start.current_tool_locks);
  EXPECT_EQ(state.opened_agents, start.enabled_agents);
  EXPECT_EQ(state.opened_providers, start.agent_providers);
  EXPECT_EQ(state.baseline_packages.size(), BASELINE_DNF_PACKAGES.size());
  EXPECT_EQ(state.baseline_packages.front(), "bash");
}

}  // namespace
}  // namespace kiv::tools
