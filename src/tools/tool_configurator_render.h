#pragma once

// Drawing one frame of the tool configurator from its state: the header with the files,
// counts and profession tabs, the current view's strip, tool table and details, the agent
// panel, the help and the quit question over the body, and the footer with the status line
// or the key hints.

#include <string_view>

#include "terminal/frame.h"
#include "terminal/geometry.h"
#include "tools/tool_configurator_app.h"

namespace kiv::tools {

/// What the agent panel shows before the purpose of a chosen agent that `awaits_pinning`.
inline constexpr std::string_view NOT_PINNED_YET = "not pinned yet (a save pins it)  ";

/// Draws the whole frame. Changes nothing in `app` but the tool table's scroll offset.
void render_tool_configurator(terminal::Frame& frame, ToolConfiguratorApp& app);

/// The rectangle centred in `area`: the area split vertically into the percentages
/// (100 - height) / 2, height and (100 - height) / 2, the middle part split horizontally the
/// same way by width, and the middle of that.
terminal::Rect centered_percent_area(int width_percent, int height_percent, terminal::Rect area);

}  // namespace kiv::tools
