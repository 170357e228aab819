/*
 * Builds the configurator's model from a validated catalog and the opening configuration, and
 * answers questions about it. `build_configurator_model` decides each tool's starting choice, then
 * turns the groups' tool ids into positions in `tools`. Views store only those positions, so the
 * order of `tools` must not change once they are built. The remaining functions read the model
 * without changing it, giving rows, counts, places and pinning state.
 */
#include "tools/tool_configurator_model.h"

#include <algorithm>
#include <map>
#include <set>

#include "tools/tool_catalog_validation.h"

namespace kiv::tools {

bool is_package_tool(const ToolDefinition& tool) { return !tool.download && !tool.github_release; }

bool is_fixed_tool(const ToolDefinition& tool) {
  // The emptiness check matters because `std::all_of` is true for an empty list, which would make
  // a tool without packages fixed.
  return is_package_tool(tool) && !tool.dnf_packages.empty() &&
         std::all_of(tool.dnf_packages.begin(), tool.dnf_packages.end(),
                     [](const std::string& package) { return is_commit_dnf_package(package); });
}

bool default_tool_selection(const ToolDefinition& tool) { return tool.default_selected || is_fixed_tool(tool); }

namespace {

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The set drops repeats, so a tool listed in two sections of a view counts once in both view
// counts.
std::set<std::size_t> listed_tools(const ProfessionView& view) {
  std::set<std::size_t> positions;
  for (const ViewSection& section : view.sections) positions.insert(section.tools.begin(), section.tools.end());
  return positions;
}

}  // namespace

bool initial_tool_selection(const ToolDefinition& tool, bool has_selection,
                            const std::vector<std::string>& current_packages,
                            const std::vector<std::string>& current_lock_ids) {
  if (is_fixed_tool(tool)) return true;
  // Without a selection, a lock entry can switch on a download or release tool that is not a
  // default; a package tool goes by its default alone.
  if (!has_selection) return tool.default_selected || (!is_package_tool(tool) && contains(current_lock_ids, tool.id));
  if (is_package_tool(tool)) {
    // The image has the commit packages whether the list names them or not.
    return std::all_of(tool.dnf_packages.begin(), tool.dnf_packages.end(), [&](const std::string& package) {
      // One missing package is enough to leave the tool off: with packages A and B, a list naming
      // only A selects it only if B is a commit package.
      return contains(current_packages, package) || is_commit_dnf_package(package);
    });
  }
  return contains(current_lock_ids, tool.id);
}

ToolConfiguratorResult<ToolConfiguratorModel> build_configurator_model(ToolCatalog catalog, ConfiguratorStart start) {
  if (auto valid = validate_tool_catalog(catalog); !valid) return std::unexpected(valid.error());
  const bool has_selection = start.current_dnf_packages.has_value() || start.current_tool_locks.has_value();
  const std::vector<std::string> current_packages = start.current_dnf_packages.value_or(std::vector<std::string>{});
  // The carried entries stand in only when `current_tool_locks` is absent; a list that is present
  // but empty stays empty.
  std::vector<LockedToolDownload> opened_locks =
      std::move(start.current_tool_locks).value_or(std::move(start.carried_tool_locks));
  std::vector<std::string> current_lock_ids;
  for (const LockedToolDownload& entry : opened_locks) current_lock_ids.push_back(entry.id);

  ToolConfiguratorModel model;
  std::map<std::string, std::size_t, std::less<>> positions;
  for (ToolDefinition& tool : catalog.tools) {
    // Must run before the definition is moved into the model below, as must the copy of its id
    // into `positions`.
    bool selected = initial_tool_selection(tool, has_selection, current_packages, current_lock_ids);
    positions.emplace(tool.id, model.tools.size());
    model.tools.push_back(ToolChoice{std::move(tool), selected, false});
  }

  // Walking the kinds rather than the catalog's agents fixes the display order whatever order the
  // catalog uses. `shell` and kinds the catalog does not define get no choice.
  for (AgentKind kind : all_agent_kinds) {
    if (kind == AgentKind::shell) continue;
    auto agent = std::find_if(catalog.agents.begin(), catalog.agents.end(),
                              [&](const AgentDefinition& definition) { return definition.id == kind; });
    if (agent == catalog.agents.end()) continue;
    bool enabled =
        std::find(start.enabled_agents.begin(), start.enabled_agents.end(), kind) != start.enabled_agents.end();
    model.agents.push_back(AgentChoice{std::move(*agent), enabled, false});
  }

  for (ToolGroupDefinition& group : catalog.groups) {
    ProfessionView view{std::move(group.id), std::move(group.name), {}};
    for (ToolSubcategoryDefinition& subcategory : group.subcategories) {
      ViewSection section{std::move(subcategory.name), {}};
      // `at` throws for an id that no tool has, so this relies on the validation at the top.
      for (const std::string& id : subcategory.tools) section.tools.push_back(positions.at(id));
      view.sections.push_back(std::move(section));
    }
    model.views.push_back(std::move(view));
  }

  // Moved only now, because the selection and agent loops above still read the ids and the enabled
  // agents.
  model.existing_tool_locks = std::move(opened_locks);
  model.enabled_agents = std::move(start.enabled_agents);
  model.agent_providers = std::move(start.agent_providers);
  // Stays an optional, so an absent selection remains distinct from an empty package list.
  model.current_dnf_packages = std::move(start.current_dnf_packages);
  return model;
}

// `row_index` counts in this list, dividers included: sections of two and one tools give five
// rows, with dividers at 0 and 3 and tools at 1, 2 and 4. A tool listed twice gets two rows.
std::vector<ViewRow> view_rows(const ProfessionView& view) {
  std::vector<ViewRow> rows;
  for (const ViewSection& section : view.sections) {
    rows.push_back(ViewRow::divider(section.name));
    for (std::size_t position : section.tools) rows.push_back(ViewRow::tool_row(position));
  }
  return rows;
}

std::size_t view_tool_count(const ProfessionView& view) { return listed_tools(view).size(); }

std::size_t selected_tools_in_view(const ToolConfiguratorModel& model, std::size_t view_index) {
  if (view_index >= model.views.size()) return 0;
  std::size_t count = 0;
  for (std::size_t position : listed_tools(model.views[view_index])) {
    if (position < model.tools.size() && model.tools[position].selected) ++count;
  }
  return count;
}

std::vector<std::string> tool_places(const ToolConfiguratorModel& model, std::size_t tool_position) {
  std::vector<std::string> places;
  for (const ProfessionView& view : model.views) {
    for (const ViewSection& section : view.sections) {
      if (std::find(section.tools.begin(), section.tools.end(), tool_position) != section.tools.end()) {
        places.push_back(view.name + " / " + section.name);
      }
    }
  }
  return places;
}

bool awaits_pinning(const ToolConfiguratorModel& model, std::size_t agent_index) {
  if (agent_index >= model.agents.size() || !model.agents[agent_index].selected) return false;
  const AgentKind agent = model.agents[agent_index].definition.id;
  // True for an empty lock, so every selected agent then awaits pinning. The lock entries are
  // those held at opening, so toggling an agent off and on does not change the answer.
  return std::none_of(model.agent_providers.begin(), model.agent_providers.end(),
                      [agent](const LockedAgentProvider& entry) { return entry.agent == agent; });
}

// Counts the model's own list rather than the views, so a tool shown in several views counts once.
std::size_t selected_tool_count(const ToolConfiguratorModel& model) {
  return static_cast<std::size_t>(
      std::count_if(model.tools.begin(), model.tools.end(), [](const ToolChoice& tool) { return tool.selected; }));
}

std::size_t selected_agent_count(const ToolConfiguratorModel& model) {
  return static_cast<std::size_t>(
      std::count_if(model.agents.begin(), model.agents.end(), [](const AgentChoice& agent) { return agent.selected; }));
}

}  // namespace kiv::tools
