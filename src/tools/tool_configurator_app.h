#pragma once

// The tool configurator's state across frames: the selection, the cursors, the status line
// and the open panels; how it opens, and the cursor rule kept before every frame.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "terminal/status.h"
#include "tools/tool_configurator_model.h"
#include "tools/tool_selection_summary.h"

namespace kiv::tools {

using terminal::Status;
using terminal::StatusLevel;

/// The tool table's selected row (a row of the current view) and first visible row.
struct ToolTableState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
  bool operator==(const ToolTableState&) const = default;
};

/// Everything the loop and the renderer keep between frames.
struct ToolConfiguratorApp {
  ToolConfiguratorModel model;
  std::filesystem::path config_path;
  std::filesystem::path catalog_path;
  ToolTableState table_state;
  std::size_t view_index = 0;
  std::size_t row_index = 0;
  std::size_t agent_index = 0;
  /// The status line: information, or an error of the last save.
  std::optional<Status> status;
  std::optional<ToolSelectionSummary> summary;
  std::uint32_t minimum_release_age = 0;
  /// Each tool's `selected`, then each agent's, as the configurator opened: the choices are
  /// unsaved while they differ from these (`has_unsaved_choices`).
  std::vector<bool> opened_choices;
  bool running = true;
  bool agent_panel_open = false;
  bool help_visible = false;
  /// The question asked before quitting over unsaved choices is open: the next key answers it
  /// (`answer_quit_question`).
  bool quit_question_open = false;
};

/// Each tool's `selected`, then each agent's, in model order.
std::vector<bool> choice_flags(const ToolConfiguratorModel& model);

/// Whether a choice differs from what the configurator opened with: quitting then asks first.
/// Choices turned and turned back are no change.
bool has_unsaved_choices(const ToolConfiguratorApp& app);

/// The status line the configurator opens with.
inline constexpr std::string_view CONFIGURATOR_WELCOME =
    "Choose image tools by profession; press `a` to choose agent CLIs.";

/// The status line the configurator opens with instead of the welcome when enabled agents
/// are missing from the agent provider lock (the one fault `kiv tools` opens over): which
/// ones a save pins, and which ones this catalog does not list, so that a save takes them out
/// of `enabled_agents`. Nothing when every enabled agent is pinned.
std::optional<std::string> unpinned_agents_notice(const ToolConfiguratorModel& model);

/// Opens the configurator: the configuration file must exist (`Config` "config file does not
/// exist: {path} (run `kiv config` first)" otherwise), the catalog must load and check, and
/// the model is built from it and `start`. The cursor starts on the first tool of the first
/// view.
ToolConfiguratorResult<ToolConfiguratorApp> open_tool_configurator(const std::filesystem::path& config_path,
                                                                   const std::filesystem::path& catalog_path,
                                                                   ConfiguratorStart start,
                                                                   std::uint32_t minimum_release_age);

/// The app around a built model, as `open_tool_configurator` assembles it; its status is the
/// welcome, or `unpinned_agents_notice` as a warning, and the model's choices are the ones it
/// opened with.
ToolConfiguratorApp make_tool_configurator_app(ToolConfiguratorModel model, std::filesystem::path config_path,
                                               std::filesystem::path catalog_path, std::uint32_t minimum_release_age);

/// Keeps `view_index` inside the views, `row_index` inside the current view's rows and on a
/// tool row whenever the view has one, and the table's selected row equal to `row_index`.
void clamp_configurator_cursor(ToolConfiguratorApp& app);

}  // namespace kiv::tools
