/*
 * Copies the configurator's model into the plain state the selection writer reads, and starts the
 * save with it. Release lookup is handed over as a callback, so save_tool_selection runs it after
 * the configuration has been read and edited in memory, but before any write.
 */
#include "tools/tool_configurator_save.h"

#include "tools/tool_catalog_validation.h"

namespace kiv::tools {

ToolSelectionState tool_selection_state(const ToolConfiguratorModel& model) {
  ToolSelectionState state;
  for (const ToolChoice& choice : model.tools) {
    state.tools.push_back(SelectionTool{choice.definition.id, choice.definition.dnf_packages,
                                        choice.definition.default_selected, choice.selected, choice.touched});
  }
  for (const AgentChoice& choice : model.agents) {
    state.agents.push_back(
        SelectionAgent{choice.definition.id, choice.definition.provider, choice.selected, choice.touched});
  }
  // The writer counts added and removed agents and downloads against these opened values, and
  // untouched agents keep their opened provider.
  state.opened_packages = model.current_dnf_packages;
  state.opened_tool_locks = model.existing_tool_locks;
  state.opened_agents = model.enabled_agents;
  state.opened_providers = model.agent_providers;
  state.baseline_packages.assign(BASELINE_DNF_PACKAGES.begin(), BASELINE_DNF_PACKAGES.end());
  return state;
}

ToolConfiguratorResult<ToolSelectionSummary> save_configurator_selection(const std::filesystem::path& config_path,
                                                                         const ToolConfiguratorModel& model,
                                                                         std::uint32_t minimum_release_age,
                                                                         const ReleaseSource& releases) {
  // Capturing by reference is enough, because the writer calls the resolver before it returns.
  return save_tool_selection(config_path, tool_selection_state(model),
                             [&] { return resolve_selected_tool_downloads(model, minimum_release_age, releases); });
}

SaveToolSelection configurator_save(ReleaseSource releases) {
  // The closure owns the moved release source, so it can be called after configurator_save has
  // returned.
  return [releases = std::move(releases)](const std::filesystem::path& config_path, const ToolConfiguratorModel& model,
                                          std::uint32_t minimum_release_age) {
    return save_configurator_selection(config_path, model, minimum_release_age, releases);
  };
}

}  // namespace kiv::tools
