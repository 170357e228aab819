#pragma once

// The fields of the single-table sections as the editor edits them (read from the
// configuration schema), and the operations behind Enter and Space on a field: start editing
// a value, toggle a boolean or step a choice, jump from the merged view to the raw value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/editor_state.h"
#include "tomldoc/document.h"

namespace kiv::editor {

/// One editable key of a single-table section.
struct FieldSpec {
  FieldKind kind;
  std::string_view key;
  std::string_view default_text;  ///< shown when unset, and the start text of its input
  bool required = false;
};

/// The fields of section `section_key` in row order; empty for array sections and unknown keys.
std::vector<FieldSpec> section_field_specs(std::string_view section_key);

/// The selected row's field: its key, section index and field_spec.
struct SelectedField {
  std::string key;
  std::size_t section = 0;
  FieldSpec field_spec;
};

/// The field of the selected row, or nothing (with a warning in the merged view and on a key
/// the editor does not know).
std::optional<SelectedField> selected_field_spec(ConfigEditorApp& app);

/// Enter on a field: opens the value input with the current value's text or the default.
void begin_edit_value(ConfigEditorApp& app);
/// Space on a field: negates a boolean or steps a choice to its next option.
void toggle_field_value(ConfigEditorApp& app);
/// Enter in the merged view: switches to the raw view of the layer the selected row comes from.
void jump_to_raw_value(ConfigEditorApp& app);

/// Makes `key` a table of `doc` unless it already is one (standard or inline).
void ensure_section_table(tomldoc::Document& doc, std::string_view key);

/// The text of an item for rows and inputs, on one line: a value's TOML text (line breaks
/// folded), a table's keys in braces, "(...)" for anything else.
std::string format_value_text(const tomldoc::Item& item);

/// Sets `[section].key` of the target document to `value` (the key kept in place when
/// present, else added at the end); marks the documents dirty and the rows stale.
void set_target_value(ConfigEditorApp& app, std::string_view section, std::string_view key,
                      const tomldoc::Value& value);

}  // namespace kiv::editor
