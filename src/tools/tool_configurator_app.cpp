/*
 * Builds the configurator's opening state and keeps its cursor in range. `open_tool_configurator`
 * checks that the config file exists, loads the catalog and builds the model, then
 * `make_tool_configurator_app` adds the first status line and a snapshot of the selection.
 * `has_unsaved_choices` compares that snapshot with the current flags. `clamp_configurator_cursor`
 * brings the view, the row and the table's selected row back into agreement with the model.
 */
#include "tools/tool_configurator_app.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "util/display_text.h"

namespace kiv::tools {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

// Builds up to two sentences: one for catalog agents that await pinning, one for enabled agents
// that the lock lacks and the catalog does not list. With neither, the result is empty and the
// caller shows its welcome text instead.
std::optional<std::string> unpinned_agents_notice(const ToolConfiguratorModel& model) {
  std::vector<std::string> to_pin;
  for (std::size_t index = 0; index < model.agents.size(); ++index) {
    if (awaits_pinning(model, index)) to_pin.push_back(model.agents[index].definition.name);
  }
  std::vector<std::string> unlisted;
  for (AgentKind agent : agents_missing_from_lock(model.enabled_agents, model.agent_providers)) {
    const bool listed = std::any_of(model.agents.begin(), model.agents.end(),
                                    [agent](const AgentChoice& choice) { return choice.definition.id == agent; });
    // Agents the catalog lists are left out here, since the loop above already judged them.
    if (!listed) unlisted.emplace_back(format_agent_kind(agent));
  }
  std::string notice;
  if (!to_pin.empty()) {
    const bool one = to_pin.size() == 1;
    notice = fmt::format("Not pinned yet: {} (enabled, but the agent provider lock lacks {}); `s` pins {}.",
                         joined(to_pin), one ? "it" : "them", one ? "it" : "them");
  }
  if (!unlisted.empty()) {
    const bool one = unlisted.size() == 1;
    if (!notice.empty()) notice += " ";
    notice += fmt::format(
        "Not in this catalog: {} (enabled, but the agent provider lock lacks {}); a save takes {} out of "
        "enabled_agents.",
        joined(unlisted), one ? "it" : "them", one ? "it" : "them");
  }
  if (notice.empty()) return std::nullopt;
  return notice;
}

ToolConfiguratorResult<ToolConfiguratorApp> open_tool_configurator(const std::filesystem::path& config_path,
                                                                   const std::filesystem::path& catalog_path,
                                                                   ConfiguratorStart start,
                                                                   std::uint32_t minimum_release_age) {
  struct stat facts {};
  // Runs before the catalog is read, so a missing config file is reported first. `stat` follows
  // symbolic links, so a dangling link fails too.
  if (::stat(config_path.c_str(), &facts) != 0) {
    return std::unexpected(ToolConfiguratorError{ToolConfiguratorError::Config{fmt::format(
        "config file does not exist: {} (run `kiv config` first)", escaped_path(config_path))}});
  }
  auto catalog = load_tool_catalog(catalog_path);
  if (!catalog) return std::unexpected(catalog.error());
  auto model = build_configurator_model(std::move(*catalog), std::move(start));
  if (!model) return std::unexpected(model.error());
  return make_tool_configurator_app(std::move(*model), config_path, catalog_path, minimum_release_age);
}

ToolConfiguratorApp make_tool_configurator_app(ToolConfiguratorModel model, std::filesystem::path config_path,
                                               std::filesystem::path catalog_path, std::uint32_t minimum_release_age) {
  ToolConfiguratorApp app;
  app.model = std::move(model);
  app.config_path = std::move(config_path);
  app.catalog_path = std::move(catalog_path);
  // Reads `app.model`, not the parameter, which has been moved from by now.
  if (auto notice = unpinned_agents_notice(app.model)) {
    app.status = Status{std::move(*notice), StatusLevel::Warning};
  } else {
    app.status = Status{std::string(CONFIGURATOR_WELCOME), StatusLevel::Info};
  }
  app.minimum_release_age = minimum_release_age;
  // Taken before the user can change anything, so a newly opened configurator has no unsaved
  // choices.
  app.opened_choices = choice_flags(app.model);
  clamp_configurator_cursor(app);
  return app;
}

// Flags go by position, tools first and then agents: two tools, the first selected, and one
// selected agent give true, false, true. Comparing two results makes sense only while both lists
// keep their order.
std::vector<bool> choice_flags(const ToolConfiguratorModel& model) {
  std::vector<bool> flags;
  for (const ToolChoice& choice : model.tools) flags.push_back(choice.selected);
  for (const AgentChoice& choice : model.agents) flags.push_back(choice.selected);
  return flags;
}

// Compares states rather than counting edits, so switching a choice on and off again leaves
// nothing unsaved.
bool has_unsaved_choices(const ToolConfiguratorApp& app) { return choice_flags(app.model) != app.opened_choices; }

void clamp_configurator_cursor(ToolConfiguratorApp& app) {
  if (app.model.views.empty()) {
    app.table_state = ToolTableState{};
    app.view_index = 0;
    app.row_index = 0;
    return;
  }
  // The empty case must return earlier, because `size() - 1` on zero would wrap to the largest
  // value. With three views, an index of 5 becomes 2.
  app.view_index = std::min(app.view_index, app.model.views.size() - 1);
  std::vector<ViewRow> rows = view_rows(app.model.views[app.view_index]);
  if (rows.empty()) {
    app.row_index = 0;
    app.table_state = ToolTableState{};
    return;
  }
  app.row_index = std::min(app.row_index, rows.size() - 1);
  // The cursor may rest only on a row with a tool. Otherwise it goes to the first such row from
  // the top, not the nearest: with tools at rows 1 and 3, row 2 moves to 1. If no row has a tool,
  // it stays at 0.
  if (!rows[app.row_index].tool()) {
    app.row_index = 0;
    for (std::size_t index = 0; index < rows.size(); ++index) {
      if (rows[index].tool()) {
        app.row_index = index;
        break;
      }
    }
  }
  app.table_state.selected = app.row_index;
}

}  // namespace kiv::tools
