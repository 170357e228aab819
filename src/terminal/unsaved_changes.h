#pragma once

// The question a full-screen UI asks before it quits over changes that are not saved yet: the
// status line that asks it, the dialog that shows it and how a key answers it, the same in
// every UI.

#include <optional>
#include <string_view>

#include "terminal/buffer.h"
#include "terminal/keys.h"

namespace kiv::terminal {

/// The status line while the question is open.
inline constexpr std::string_view UNSAVED_CHANGES_QUESTION =
    "Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel";

/// The dialog's question when the UI names nothing more particular.
inline constexpr std::string_view SAVE_BEFORE_QUITTING = "Save before quitting?";

/// How the question is answered.
enum class UnsavedChangesAnswer {
  SaveAndQuit,     ///< save, and quit once the save went through
  DiscardAndQuit,  ///< quit; the changes go
  Cancel,          ///< close the question; the UI stays as it was
};

/// The answer `key` gives: y saves and quits, n quits without saving, c or Esc cancels (a
/// letter in either case and whatever modifiers are held, so Ctrl-C cancels too). Nothing for
/// any other key: the question stays open.
std::optional<UnsavedChangesAnswer> unsaved_changes_answer(const KeyEvent& key);

/// Draws the dialog " Unsaved Changes " centred in `area` (`dialog_box` of 56 columns and 7
/// rows, framed in the warning look): `question`, then the three answers.
void render_unsaved_changes_dialog(Rect area, Buffer& buffer, std::string_view question = SAVE_BEFORE_QUITTING);

}  // namespace kiv::terminal
