#pragma once

// The rows the editor shows for each section, cached until a change makes them stale, and
// the selection: which section and row is selected, kept in range and moved by the keys.

#include <cstddef>
#include <string>
#include <string_view>

#include "editor/editor_state.h"
#include "tomldoc/document.h"

namespace kiv::editor {

/// Rebuilds every stale section from the shown document (merged or the target), recomputes
/// the agent-home checked flags from the target document, and clamps the selection.
void refresh_section_cache(ConfigEditorApp& app);

/// The row label of an entry of array section `section_key`.
std::string entry_label(std::string_view section_key, const tomldoc::Item& entry);

/// Keeps the selected section visible and the selected row inside the row count.
void clamp_selection(ConfigEditorApp& app);
/// The number of rows of the selected section (visible presets for Agent Homes).
std::size_t selected_row_count(const ConfigEditorApp& app);
/// Up / k: the previous row, or the previous visible section with the sidebar focused.
void select_previous_row(ConfigEditorApp& app);
/// Down / j: the next row, or the next visible section with the sidebar focused.
void select_next_row(ConfigEditorApp& app);

}  // namespace kiv::editor
