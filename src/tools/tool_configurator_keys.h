#pragma once

// What a key press does to the tool configurator: moving between views and tools, toggling,
// the agent panel, help, restoring the recommended tools, saving, and quitting with its
// question over unsaved choices. Pure apart from the save, which goes through the
// `SaveToolSelection` seam.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "terminal/keys.h"
#include "tools/tool_configurator_app.h"

namespace kiv::tools {

/// A key as the configurator reads it: modifiers already dropped and letters lower-cased.
struct ConfiguratorKey {
  enum class Code { Left, Right, Up, Down, Space, Esc, Character, Other };
  Code code = Code::Other;
  /// The character of a `Character` key.
  char32_t character = 0;
  bool operator==(const ConfiguratorKey&) const = default;

  /// A character key; A to Z become a to z, and a blank becomes `Space`.
  static ConfiguratorKey from_character(char32_t character);
};

/// Saves the selection into the configuration at the path, pinning releases with the
/// minimum release age; the summary or the error shown in the status line.
using SaveToolSelection = std::function<ToolConfiguratorResult<ToolSelectionSummary>(
    const std::filesystem::path& config_path, const ToolConfiguratorModel& model, std::uint32_t minimum_release_age)>;

/// Applies one key press: closes the help when it is shown, routes to the agent panel when it
/// is open, and otherwise acts on the views. A successful save stores the summary and stops
/// the loop; a failed one shows "Save failed: {error}" and changes nothing else. The quit keys
/// go through `request_quit`. Nothing while the quit question is open: the key as typed
/// answers it (`answer_quit_question`).
void handle_configurator_key(ToolConfiguratorApp& app, const ConfiguratorKey& key, const SaveToolSelection& save);

/// q (and Esc with the agent panel closed): stops the loop, or, over unsaved choices
/// (`has_unsaved_choices`), opens the quit question with the warning
/// `terminal::UNSAVED_CHANGES_QUESTION` in the status line.
void request_quit(ToolConfiguratorApp& app);

/// Answers the open quit question with `key` (`terminal::unsaved_changes_answer`): y saves as
/// `s` does (a failed save leaves the configurator open with its error), n stops the loop
/// without saving, c, Esc and Ctrl-C close the question and clear the status line. Any other
/// key leaves the question open.
void answer_quit_question(ToolConfiguratorApp& app, const terminal::KeyEvent& key, const SaveToolSelection& save);

/// The moves and actions behind the keys, for callers and tests.
void change_view(ToolConfiguratorApp& app, int delta);
void move_row(ToolConfiguratorApp& app, int delta);
void move_agent(ToolConfiguratorApp& app, int delta);
void toggle_current_tool(ToolConfiguratorApp& app);
void toggle_current_agent(ToolConfiguratorApp& app);
/// d: every tool back to `default_tool_selection`, each touched; the agents stay as they are.
void restore_defaults(ToolConfiguratorApp& app);
void save_selection(ToolConfiguratorApp& app, const SaveToolSelection& save);

}  // namespace kiv::tools
