#pragma once

// The editor's one entry for keyboard input: what each key does in each mode, dialog and
// pane, and the commits that belong to the modes (a typed value, an entry form, a deletion,
// the filter). No key fails: every problem becomes a status text or a dialog.

#include <string>
#include <string_view>

#include "editor/editor_state.h"
#include "terminal/keys.h"
#include "tomldoc/value.h"
#include "util/error.h"

namespace kiv::editor {

/// Handles one key event.
void handle_editor_key(ConfigEditorApp& app, const terminal::KeyEvent& key);

/// The value typed into an input of `kind` for `[section].key`, or the message that refuses it.
Result<tomldoc::Value> parse_field_text(const FieldKind& kind, std::string_view section, std::string_view key,
                                        std::string_view text);

}  // namespace kiv::editor
