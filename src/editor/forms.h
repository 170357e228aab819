#pragma once

// The entry forms of the editor's array sections (`tool`, `mount`, `secret`, `agent_mount`):
// the fields of each form with their start texts, the operations behind a, Enter and d on an
// entry row, and the commit of a form into the target document.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "editor/editor_state.h"
#include "tomldoc/document.h"
#include "util/error.h"

namespace kiv::editor {

/// The fields of the form of `section` with start texts from `entry` (the defaults where it
/// is missing or holds another kind of value); no fields for any other section.
std::vector<FormField> build_entry_form(std::string_view section, const std::optional<tomldoc::Item>& entry);

/// The host, container and kind fields (the agent mount form).
std::vector<FormField> build_mount_fields(const std::optional<tomldoc::Item>& entry);

/// The byte length of the longest label.
std::size_t form_label_width(std::span<const FormField> fields);

/// Writes `fields` into the entry `table` of `section` in form order: blank text removes a
/// key, `command`, `secret_store`, `attributes`, `directories` and `secrets` are parsed, and
/// a secret with no source takes `from_env` from `env`. The first failing field's message is
/// returned; fields before it are already written into `table`.
Result<void> apply_entry_form(std::string_view section, tomldoc::Item& table, std::span<const FormField> fields);

/// Applies a committed form to `document`: a new table appended to the array of tables
/// `section` (created when missing), or the entry at `kind.index` changed key by key, where a
/// field whose text equals the start text it had (from `build_entry_form` of the entry as it
/// is now) leaves its key untouched and a changed `directories` or `secrets` text is written
/// by `edit_nested_entries`; an edit whose every field equals its start text changes nothing
/// at all. The work is done on a copy that replaces `document`
/// only on success. Fails, changing nothing, when `section` holds something other than an
/// array of tables, when the edited entry no longer exists ("Entry no longer exists."), or
/// with the message of the failing field.
Result<void> apply_entry_form_to_document(tomldoc::Document& document, std::string_view section,
                                          EntryFormKind kind, std::span<const FormField> fields);

/// Key a on an entry row: opens the empty form of the selected array section (not Agent
/// Homes); refused with a warning in the merged view.
void begin_add_entry(ConfigEditorApp& app);

/// Enter on an entry row in the raw view: opens the form of the selected entry (the defaults
/// when the entry is not a table of the target's array).
void begin_edit_entry(ConfigEditorApp& app);

/// Key d on an entry row: asks "Delete entry {n}? [y/N]" for the selected row; refused with
/// a warning in the merged view.
void begin_delete_entry(ConfigEditorApp& app);

/// Enter on the last field of an open form: the first empty required field is reported
/// ("{key} is required"); otherwise the form is applied to the target document
/// (`apply_entry_form_to_document`), which on success becomes dirty with the row cache stale,
/// the mode Normal and the status "Entry added." or "Entry updated." (an edit that leaves the
/// document's text as it was only closes the form and clears the status); a failure is an error
/// status and the form stays open.
void commit_entry_form(ConfigEditorApp& app);

}  // namespace kiv::editor
