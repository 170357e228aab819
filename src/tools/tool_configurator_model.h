#pragma once

// The selection behind the tool configurator: one choice per catalog tool and agent, the
// profession views that list the tools, and what the configuration held when it opened. The
// save reads it; the key handling changes it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "sandbox_tools/tool_download_lock.h"
#include "tools/tool_catalog.h"
#include "tools/tool_configurator_error.h"

namespace kiv::tools {

/// One catalog tool and whether it is chosen for the image.
struct ToolChoice {
  ToolDefinition definition;
  bool selected = false;
  /// Set whenever a user action set this tool's choice in this run; never reset. A release
  /// tool that was touched is pinned afresh on save.
  bool touched = false;
};

/// Whether a tool installs only distribution packages (neither a download nor a release).
bool is_package_tool(const ToolDefinition& tool);

/// Whether the image installs `tool` whatever the selection: a package tool whose packages are
/// all among `COMMIT_DNF_PACKAGES`. Such a tool is selected from the start, and neither Space
/// nor restoring the defaults deselects it, so no saved selection goes without it.
bool is_fixed_tool(const ToolDefinition& tool);

/// Why a fixed tool cannot be deselected, as the configurator says it.
inline constexpr std::string_view FIXED_TOOL_REASON = "every sandbox commit needs it";

/// What restoring the defaults selects: the catalog's `default`, and every fixed tool.
bool default_tool_selection(const ToolDefinition& tool);

/// One catalog agent and whether it is enabled.
struct AgentChoice {
  AgentDefinition definition;
  bool selected = false;
  /// Set whenever a user action set this agent's choice in this run; never reset. A touched
  /// agent is saved with the catalog's provider rather than the one the lock held.
  bool touched = false;
};

/// One subcategory of a view: its name and the positions in the model's `tools` of the tools
/// it lists, in the listed order.
struct ViewSection {
  std::string name;
  std::vector<std::size_t> tools;
};

/// One profession group as the configurator shows it.
struct ProfessionView {
  std::string id;
  std::string name;
  std::vector<ViewSection> sections;
};

/// One row of a view: a subcategory divider (never selectable, carrying the subcategory's
/// name) or a tool (carrying its position in the model's `tools`).
struct ViewRow {
  enum class Kind { Divider, Tool };
  Kind kind = Kind::Divider;
  /// The subcategory name of a divider; empty for a tool row.
  std::string divider_name;
  /// The tool position of a tool row; 0 for a divider.
  std::size_t position = 0;
  bool operator==(const ViewRow&) const = default;

  static ViewRow divider(std::string name) { return ViewRow{Kind::Divider, std::move(name), 0}; }
  static ViewRow tool_row(std::size_t position) { return ViewRow{Kind::Tool, {}, position}; }

  /// The tool position of a tool row, nothing for a divider.
  std::optional<std::size_t> tool() const {
    if (kind == Kind::Tool) return position;
    return std::nullopt;
  }
};

/// What the configuration held when the configurator opened, as `run_tools_command` hands it
/// over. Both optional lists are absent when the configuration has no tool selection.
struct ConfiguratorStart {
  std::optional<std::vector<std::string>> current_dnf_packages;
  std::optional<std::vector<LockedToolDownload>> current_tool_locks;
  std::vector<AgentKind> enabled_agents;
  std::vector<LockedAgentProvider> agent_providers;
  /// Without a selection: the entries of the tool download lock the configuration loads anyway
  /// (the built-in one), which a save keeps unless the user turns their tools off.
  std::vector<LockedToolDownload> carried_tool_locks = {};
};

/// The selection the save reads.
struct ToolConfiguratorModel {
  /// In catalog order.
  std::vector<ToolChoice> tools;
  /// In the order pi, claude, codex, gemini, opencode, only the kinds the catalog defines.
  std::vector<AgentChoice> agents;
  /// In catalog group order.
  std::vector<ProfessionView> views;
  /// The configuration's tool download lock entries when it has a selection, else the
  /// carried ones.
  std::vector<LockedToolDownload> existing_tool_locks;
  std::vector<AgentKind> enabled_agents;
  std::vector<LockedAgentProvider> agent_providers;
  /// The configuration's `extra_dnf_packages` when it has a selection.
  std::optional<std::vector<std::string>> current_dnf_packages;
};

/// Validates `catalog` again and builds the model from it and `start`; the validation error,
/// with nothing built.
ToolConfiguratorResult<ToolConfiguratorModel> build_configurator_model(ToolCatalog catalog, ConfiguratorStart start);

/// Whether `tool` starts selected. A fixed tool always does. When the configuration has no
/// selection (`has_selection` false): its catalog default, or for a download or release tool
/// also whether its id is in `current_lock_ids` (the carried lock). Else, for a package tool,
/// whether every one of its packages is in `current_packages` or among the packages the image
/// always installs for commits; for a download or release tool, whether its id is in
/// `current_lock_ids`.
bool initial_tool_selection(const ToolDefinition& tool, bool has_selection,
                            const std::vector<std::string>& current_packages,
                            const std::vector<std::string>& current_lock_ids);

/// The rows of `view`: per section a divider, then one row per listed tool.
std::vector<ViewRow> view_rows(const ProfessionView& view);

/// How many distinct tools `view` lists (a tool listed twice counts once).
std::size_t view_tool_count(const ProfessionView& view);

/// How many distinct tools listed in the view at `view_index` are selected; 0 for a position
/// outside the views.
std::size_t selected_tools_in_view(const ToolConfiguratorModel& model, std::size_t view_index);

/// Every place that lists the tool at `tool_position`: "{view name} / {subcategory name}",
/// in view order and within a view in subcategory order, a subcategory at most once.
std::vector<std::string> tool_places(const ToolConfiguratorModel& model, std::size_t tool_position);

/// Whether the agent at `agent_index` is chosen while the agent provider lock the
/// configuration loaded has no entry for it: it is not pinned yet, and a save pins it with
/// the catalog's provider. False for a position outside the agents.
bool awaits_pinning(const ToolConfiguratorModel& model, std::size_t agent_index);

/// How many tools and agents are selected.
std::size_t selected_tool_count(const ToolConfiguratorModel& model);
std::size_t selected_agent_count(const ToolConfiguratorModel& model);

}  // namespace kiv::tools
