#pragma once

// The tool configurator's event loop: takes over the terminal, draws a frame before every
// key, applies the key, and hands the outcome back with the terminal restored.

#include <optional>

#include "terminal/keys.h"
#include "terminal/terminal.h"
#include "tools/tool_configurator_keys.h"

namespace kiv::tools {

/// How the loop ended: saved (with the save's summary) or quit without a successful save.
struct ConfiguratorOutcome {
  std::optional<ToolSelectionSummary> saved;
};

/// The configurator's reading of a key: Ctrl and Alt dropped, A to Z as a to z, except that
/// Ctrl-C reads as q (quit, asking first over unsaved choices); nothing for a key that no
/// binding could name.
ConfiguratorKey configurator_key(const terminal::KeyEvent& key);

/// Runs the configurator on `terminal` until a quit key, a successful save or a terminal
/// failure. Raw mode is entered first (its failure ends the command before anything is
/// drawn) and left on every way out. Events other than key presses only redraw; while the
/// help is shown a key only closes it, and while the quit question is open a key only answers
/// it (`answer_quit_question`). The error is the terminal's, as it reads.
Result<ConfiguratorOutcome> run_tool_configurator(ToolConfiguratorApp& app, terminal::Terminal& terminal,
                                                  const SaveToolSelection& save);

}  // namespace kiv::tools
