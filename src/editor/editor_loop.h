#pragma once

// Starting the configuration editor and running it on a terminal until the user quits.

#include <filesystem>

#include "config/repo_local_config.h"
#include "editor/editor_save.h"
#include "editor/editor_state.h"
#include "terminal/terminal.h"
#include "util/error.h"

namespace kiv::editor {

/// Loads the global file at `global_path` and the repository's overlay `local` names (set
/// aside outside a git work tree), beneath the top level `local` holds open, and probes the
/// agent-home presets. An overlay that is refused (`overlay_refusal`) is set aside too, and
/// the editor says why (`overlay_refusal` of the state, and the status line). The loading
/// error is returned unchanged; the terminal is not touched.
Result<ConfigEditorApp> boot_config_editor(const std::filesystem::path& global_path, const RepoLocalConfig& local);

/// Refreshes the rows and the suggestion of one loop turn, before a frame is drawn.
void prepare_editor_turn(ConfigEditorApp& app);

/// Takes over `terminal` (raw mode, alternate screen), draws and handles keys until the
/// editor quits, and restores the terminal on every way out; a failure to restore is
/// written to standard error and does not change the result. The error is the terminal's.
/// A key whose work blocks the loop (the silent doctor after a save or undo) gets a frame
/// drawn before that work and the editor's raw mode put back after it. Saves go through `save`.
Result<void> run_config_editor(ConfigEditorApp& app, terminal::Terminal& terminal, const SaveConfigTarget& save);

}  // namespace kiv::editor
