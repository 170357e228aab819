#pragma once

// Dialogs drawn over the screen: a rectangle centred in an area, cleared before the dialog's
// block is drawn on it.

#include "terminal/block.h"
#include "terminal/buffer.h"

namespace kiv::terminal {

/// The rectangle centred in `area` whose sides are the given percentages of the area's
/// (0 to 100, rounded down); the margins are split evenly, the odd cell going right and below.
Rect centered_percent(Rect area, int width_percent, int height_percent);

/// Clears `area` (symbols and looks reset), draws `block` on it and returns the block's
/// inner area, into which the caller draws the dialog.
Rect draw_overlay(Rect area, const Block& block, Buffer& buffer);

/// A dialog box of `height` rows and up to `width` columns, at most 8 fewer than `area` has,
/// centred in `area`; in an area with fewer rows it starts at the area's top row and keeps its
/// full height (what lies outside the screen is not drawn).
Rect dialog_box(Rect area, int width, int height);

}  // namespace kiv::terminal
