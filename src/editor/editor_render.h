#pragma once

// Drawing the editor: one whole frame from the state (header, sidebar and main panel or the
// help, the entry form, a dialog, the footer), and the section and row contents.

#include <string>
#include <string_view>

#include "editor/editor_state.h"
#include "terminal/block.h"
#include "terminal/frame.h"

namespace kiv::editor {

/// Draws one frame; places the text cursor in a focused input, else leaves it hidden. Changes
/// nothing in `app` but the main panel's scroll (`row_offset`).
void render_config_editor(ConfigEditorApp& app, terminal::Frame& frame);

/// Draws the selected section's rows (or its notice) into `area`, the main panel's inside,
/// scrolled so that the selected row (the edited one while the value input is open) shows.
void render_main_panel(ConfigEditorApp& app, terminal::Frame& frame, terminal::Rect area);

/// Clears and frames a dialog box of `height` rows and up to `width` columns (8 less than
/// `area`'s) centred in `area`, its border in `border`; returns its inner area.
terminal::Rect centered_overlay_area(terminal::Buffer& buffer, terminal::Rect area, int width, std::string_view title,
                                     terminal::Style border, int height = 7);

/// The sidebar line of section `index`.
terminal::Line sidebar_line(const ConfigEditorApp& app, std::size_t index);

/// `text` with its first character upper-cased.
std::string capitalize_first(std::string_view text);

}  // namespace kiv::editor
