#pragma once

// The editor's one entry for keyboard input: what each key (and a paste) does in each mode,
// dialog and pane, and the commits that belong to the modes (a typed value, an entry form, a
// deletion, the filter). No key fails: every problem becomes a status text or a dialog.

#include <string>
#include <string_view>

#include "editor/editor_save.h"
#include "editor/editor_state.h"
#include "terminal/keys.h"
#include "tomldoc/value.h"
#include "util/error.h"

namespace kiv::editor {

/// Handles one key event; the keys that save (Ctrl-S, Y in the unsaved-changes dialog) write
/// through `save`. q asks before quitting while either file has edits not saved yet, and Y
/// there saves each such file, the target's first. Ctrl-C in an entry form, a value input,
/// the filter, a delete confirmation or a dialog does what Esc does there (what was typed
/// goes, the editor stays); anywhere else it asks to quit as q does.
void handle_editor_key(ConfigEditorApp& app, const terminal::KeyEvent& key, const SaveConfigTarget& save);

/// Handles pasted text: it goes in at the cursor of the text input that has the keyboard (the
/// value input, the focused text field of an entry form, the filter), on one line as typed
/// text does; anywhere else it is ignored.
void handle_editor_paste(ConfigEditorApp& app, std::string_view text);

/// The value typed into an input of `kind` for `[section].key`, or the message that refuses it.
Result<tomldoc::Value> parse_field_text(const FieldKind& kind, std::string_view section, std::string_view key,
                                        std::string_view text);

}  // namespace kiv::editor
