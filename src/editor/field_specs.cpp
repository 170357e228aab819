/*
 * Turns schema keys into editable field descriptions for single-table sections and carries out
 * edits of those fields on the TOML documents. Both begin_edit_value and toggle_field_value first
 * resolve the selected row with selected_field_spec, then read the current value from the target
 * document, not from the merged result. Toggling writes at once through set_target_value, while
 * starting an edit only replaces app.mode. jump_to_raw_value serves the merged view instead and
 * translates a merged row into a row of one layer. Whatever changes a document, the view or the
 * target must also drop the cached section rows.
 */
#include "editor/field_specs.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config_schema.h"
#include "util/text.h"

namespace kiv::editor {
namespace {

using tomldoc::Item;
using tomldoc::Value;
using tomldoc::ValueKind;

// Only integers carry the schema's min and max. A string key becomes a choice when the schema
// lists options for it and free text otherwise.
FieldKind field_kind(const SchemaKey& key) {
  switch (key.type) {
    case SchemaType::Boolean: return FieldKind{FieldKind::Type::Bool};
    case SchemaType::Integer: return FieldKind{FieldKind::Type::Integer, {}, key.min, key.max};
    case SchemaType::StringList: return FieldKind{FieldKind::Type::List};
    case SchemaType::String:
      if (!key.options.empty()) return FieldKind{FieldKind::Type::Choice, key.options};
      return FieldKind{FieldKind::Type::Text};
  }
  // Reached only if the type holds a value outside the cases above.
  return FieldKind{};
}

// The item under `[section].key` of `doc` when the section is a table of either kind.
std::optional<Item> section_value(const tomldoc::Document& doc, std::string_view section, std::string_view key) {
  auto table = doc.get({std::string(section)});
  if (!table || !table->is_table_like()) return std::nullopt;
  return table->get(key);
}

// Bool, integer and list fields open with the default when the stored value has an unfitting kind.
// Text and choice fields show its TOML text instead, so the user sees what is really in the file.
std::string start_text(const FieldSpec& field_spec, const std::optional<Item>& item) {
  const std::string fallback(field_spec.default_text);
  if (!item) return fallback;
  const bool is_value = item->is_value();
  // Bound even when the item is a table, so the cases below test is_value before they rely on it.
  const Value& value = item->value;
  switch (field_spec.kind.type) {
    case FieldKind::Type::Bool:
      if (is_value && value.kind == ValueKind::Boolean) return value.bool_value ? "true" : "false";
      return fallback;
    case FieldKind::Type::Integer:
      if (is_value && value.kind == ValueKind::Integer) return fmt::format("{}", value.integer_value);
      // A float under an integer key is shown as it stands, such as 2.5, rather than hidden behind
      // the default.
      if (is_value && value.kind == ValueKind::Float) return fmt::format("{}", value.float_value);
      return fallback;
    case FieldKind::Type::List: {
      if (!is_value || value.kind != ValueKind::Array) return fallback;
      std::vector<std::string> strings;
      for (const auto& element : value.elements) {
        // Only string elements are shown: ["a", 1, "b"] opens as a, b.
        if (element.value.is_string()) strings.push_back(element.value.string_value);
      }
      return fmt::format("{}", fmt::join(strings, ", "));
    }
    case FieldKind::Type::Text:
    case FieldKind::Type::Choice:
      if (is_value && value.is_string()) return value.string_value;
      return format_value_text(*item);
  }
  return fallback;
}

// An input holding `text` on one line (line breaks and controls from a file dropped).
terminal::TextInputState input_holding(std::string_view text) {
  terminal::TextInputState input;
  input.insert(text);
  return input;
}

}  // namespace

std::vector<FieldSpec> section_field_specs(std::string_view section_key) {
  std::vector<FieldSpec> specs;
  const SchemaSection* section = find_schema_section(section_key);
  if (section == nullptr) return specs;
  for (const SchemaKey& key : section->keys) {
    // Keys left out here get no row position from this list, so an index into the result is not an
    // index into the schema's keys.
    if (!key.editable) continue;
    // The spec holds views, not copies, of the key and the default text, so the schema must
    // outlive it.
    specs.push_back(FieldSpec{field_kind(key), key.key, key.editor_start, key.required});
  }
  return specs;
}

// Checks the view, the section, the row and the schema in that order. An array section or a row
// past the end gives nothing without a message; a section index out of range throws from at().
std::optional<SelectedField> selected_field_spec(ConfigEditorApp& app) {
  if (app.docs.view == EditorView::Merged) {
    set_status(app, "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.",
               StatusLevel::Warning);
    return std::nullopt;
  }
  const SectionSpec& section = SECTIONS.at(app.selected_section);
  if (section.is_array()) return std::nullopt;
  SectionRows rows = section_rows(app, app.selected_section);
  // Points into the local rows, which must stay alive while the row is read.
  const auto* fields = std::get_if<FieldRows>(&rows);
  if (fields == nullptr || app.selected_row >= fields->rows.size()) return std::nullopt;
  const FieldRow& row = fields->rows[app.selected_row];
  if (!row.known) {
    set_status(app, "Unknown fields are preserved but not editable in the structured editor.", StatusLevel::Warning);
    return std::nullopt;
  }
  // A known row whose key is not editable matches no spec and ends in the silent nullopt below.
  for (const FieldSpec& field_spec : section_field_specs(section.key)) {
    if (field_spec.key == row.key) return SelectedField{row.key, app.selected_section, field_spec};
  }
  return std::nullopt;
}

void begin_edit_value(ConfigEditorApp& app) {
  auto field = selected_field_spec(app);
  if (!field) return;
  const std::string_view section = SECTIONS.at(field->section).key;
  const std::string text = start_text(field->field_spec, section_value(app.docs.target_doc(), section, field->key));
  terminal::TextInputState input = input_holding(text);
  // Read back from the input because inserting may alter the text, and taken before the input is
  // moved into the mode.
  std::string shown = input.text();
  app.mode =
      EditValueMode{field->field_spec.kind, std::move(input), std::string(section), field->key, std::move(shown)};
}

// Integer, text and list fields are left alone. The step starts from the target document's own
// value, so a value set only in the other layer does not count.
void toggle_field_value(ConfigEditorApp& app) {
  auto field = selected_field_spec(app);
  if (!field) return;
  const std::string_view section = SECTIONS.at(field->section).key;
  const auto current = section_value(app.docs.target_doc(), section, field->key);
  const FieldSpec& field_spec = field->field_spec;
  if (field_spec.kind.type == FieldKind::Type::Bool) {
    // Used when the target document holds no boolean: the default is negated, so a default of true
    // writes false on the first toggle.
    bool flag = field_spec.default_text != "true";
    if (current && current->is_value() && current->value.kind == ValueKind::Boolean) flag = !current->value.bool_value;
    set_target_value(app, section, field->key, Value::boolean(flag));
  } else if (field_spec.kind.type == FieldKind::Type::Choice && !field_spec.kind.options.empty()) {
    // Without a string in the target document the step starts at the default, and the first toggle
    // writes the option after it.
    std::string text(field_spec.default_text);
    if (current && current->is_value() && current->value.is_string()) text = current->value.string_value;
    const auto& options = field_spec.kind.options;
    const auto found = std::find(options.begin(), options.end(), text);
    // Steps with wrap-around: of options a, b, c, the text c is at 2 and (2 + 1) % 3 = 0 gives a.
    // A text that is not an option counts as position 0, so b is written. The non-empty test above
    // keeps the modulus from being zero.
    const std::size_t position = found == options.end() ? 0 : static_cast<std::size_t>(found - options.begin());
    set_target_value(app, section, field->key, Value::string(options[(position + 1) % options.size()]));
  }
}

// Finds the layer and row first and changes app only at the end, so a row without a layer or
// origin leaves the view as it was.
void jump_to_raw_value(ConfigEditorApp& app) {
  if (app.docs.view != EditorView::Merged || app.focus != EditorFocus::Main) return;
  SectionRows rows = section_rows(app, app.selected_section);
  const SectionSpec& section = SECTIONS.at(app.selected_section);
  EditTarget target = EditTarget::Global;
  std::size_t row = app.selected_row;
  if (const auto* entries = std::get_if<EntryRows>(&rows)) {
    if (app.selected_row >= entries->rows.size()) return;
    const EntryRow& entry = entries->rows[app.selected_row];
    if (!entry.layer) return;
    target = *entry.layer;
    if (target == EditTarget::Global) {
      row = entry.index;
    } else {
      std::size_t global_count = 0;
      if (auto array = app.docs.global_doc.get({std::string(section.key)}); array && array->is_array_of_tables()) {
        global_count = array->tables.size();
      }
      // Here entry.index counts the global entries before the local ones: with 3 global entries,
      // index 4 is local row 1. The comparison keeps the unsigned subtraction from wrapping.
      row = entry.index < global_count ? 0 : entry.index - global_count;
    }
  } else if (const auto* fields = std::get_if<FieldRows>(&rows)) {
    if (app.selected_row >= fields->rows.size()) return;
    const FieldRow& field = fields->rows[app.selected_row];
    if (!field.origin) return;
    // An origin other than Global leads to the local document.
    target = *field.origin == ValueOrigin::Global ? EditTarget::Global : EditTarget::Local;
    // Collects the keys in raw row order: schema fields first, then the layer's remaining keys in
    // table order. With schema fields a, b and a table holding x, a, the order is a, b, x, so x is
    // row 2.
    std::vector<std::string> keys;
    for (const FieldSpec& field_spec : section_field_specs(section.key)) keys.emplace_back(field_spec.key);
    const tomldoc::Document& layer = target == EditTarget::Global ? app.docs.global_doc : app.docs.local_doc;
    if (auto table = layer.get({std::string(section.key)}); table && table->is_table_like()) {
      for (const auto& entry : table->table_entries()) {
        if (std::find(keys.begin(), keys.end(), entry.key) == keys.end()) keys.push_back(entry.key);
      }
    }
    // A key that is not found keeps the row number it had in the merged view.
    if (auto found = std::find(keys.begin(), keys.end(), field.key); found != keys.end()) {
      row = static_cast<std::size_t>(found - keys.begin());
    }
  } else {
    return;
  }
  // Target, view and row change before the cache is dropped, so the next rows are built for the
  // new layer.
  app.docs.target = target;
  app.docs.view = EditorView::Raw;
  app.selected_row = row;
  invalidate_section_cache(app);
  set_status(app, fmt::format("Jumped to {} raw value.", target == EditTarget::Global ? "global" : "local"),
             StatusLevel::Info);
}

// An item at this key that is not table-like, such as a plain value, is removed and replaced by an
// empty table.
void ensure_section_table(tomldoc::Document& doc, std::string_view key) {
  const tomldoc::Path path{std::string(key)};
  auto item = doc.get(path);
  if (item && item->is_table_like()) return;
  (void)doc.remove(path);
  (void)doc.set(path, Item::table());
}

std::string format_value_text(const Item& item) {
  // A value written over several lines (an array, a multi-line string) is shown on one.
  if (item.is_value()) return fold_line_breaks(trim_ascii_whitespace(item.value.render()));
  if (item.is_table()) {
    std::vector<std::string> keys;
    for (const auto& entry : item.entries) keys.push_back(entry.key);
    // Doubled braces are literal, so keys a and b give { a, b }. The values are not shown.
    return fmt::format("{{ {} }}", fmt::join(keys, ", "));
  }
  return "(...)";
}

void set_target_value(ConfigEditorApp& app, std::string_view section, std::string_view key, const Value& value) {
  tomldoc::Document& doc = app.docs.target_doc();
  ensure_section_table(doc, section);
  if (auto set = doc.set({std::string(section), std::string(key)}, value); !set) {
    set_status(app, set.error().display(), StatusLevel::Error);
    return;
  }
  // Reached only after a successful set; a failure leaves the dirty flag as it was and puts the
  // error in the status.
  app.docs.target_dirty() = true;
  invalidate_section_cache(app);
}

}  // namespace kiv::editor
