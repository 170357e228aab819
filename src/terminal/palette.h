#pragma once

// The looks the full-screen UIs draw with, named by the role a cell plays rather than by its
// colour, so that the configuration editor and the tool configurator say the same thing the
// same way. Only the terminal's named colours are used, so the user's colour scheme applies.

#include "terminal/status.h"
#include "terminal/style.h"

namespace kiv::terminal::palette {

/// Body text: the terminal's own look.
inline constexpr Style TEXT{};
/// Text that steps back: hints, unset values, secondary notes, inactive labels.
inline constexpr Style MUTED = fg(Color::DarkGray);
/// Text that points somewhere: a key to another panel, information, a local value.
inline constexpr Style ACCENT = fg(Color::Cyan);
/// A heading inside a panel: help sections, group dividers, the item being described.
inline constexpr Style HEADING = fg(Color::Cyan).with(Modifier::Bold);
/// A name the user looks up: a setting's key, a file's path, a form's focused label.
inline constexpr Style LABEL = fg(Color::Yellow);
/// Something chosen, present or passed: a ticked box, a count of selections, a success.
inline constexpr Style SUCCESS = fg(Color::Green);
/// Something that wants attention: unsaved edits, a missing path, an incomplete choice.
inline constexpr Style WARNING = fg(Color::Yellow);
/// Something that failed.
inline constexpr Style ERROR = fg(Color::Red);
/// The border of a panel in front: the one with the keyboard, a header, an open dialog.
inline constexpr Style BORDER = fg(Color::Cyan);
/// The border of a panel behind: one without the keyboard, a panel of details.
inline constexpr Style BORDER_MUTED = fg(Color::DarkGray);
/// The row under the cursor in a list or table, drawn over the row's own looks.
inline constexpr Style SELECTED_ROW = fg(Color::Black).with_bg(Color::White);
/// The chosen one of a row of choices with the keyboard on it: a tab, a section, an option.
inline constexpr Style SELECTED_ITEM = fg(Color::Black).with_bg(Color::Cyan).with(Modifier::Bold);
/// The letter of a key in a dialog's list of answers.
inline constexpr Style KEY = fg(Color::Yellow).with(Modifier::Bold);
/// The text of a text input.
inline constexpr Style INPUT = fg(Color::White);
/// The text input with the keyboard.
inline constexpr Style INPUT_FOCUSED = fg(Color::White).with_bg(Color::DarkGray);
/// A bar across the screen (the editor's footer), drawn under the bar's text.
inline constexpr Style BAR = bg(Color::DarkGray);
/// Text on a bar.
inline constexpr Style BAR_TEXT = fg(Color::White);

/// `style` in bold.
constexpr Style bold(Style style) { return style.with(Modifier::Bold); }

/// The look of a status message of `level` on a plain status line: information as an
/// accent, then success, warning and error.
constexpr Style status_style(StatusLevel level) {
  switch (level) {
    case StatusLevel::Info: return ACCENT;
    case StatusLevel::Success: return SUCCESS;
    case StatusLevel::Warning: return WARNING;
    case StatusLevel::Error: return ERROR;
  }
  return TEXT;
}

/// The look of a status message of `level` on a `BAR`: information as the bar's text, the
/// other levels as on a plain line.
constexpr Style status_bar_style(StatusLevel level) {
  return level == StatusLevel::Info ? BAR_TEXT : status_style(level);
}

}  // namespace kiv::terminal::palette
