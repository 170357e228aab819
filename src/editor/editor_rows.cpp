/*
 * Turns the shown configuration document into display rows and moves the selection over them. A
 * refresh refills each stale cache slot, through build_entry_rows for array sections and
 * build_field_rows for single tables, then clamps the selection. The cache holds unfiltered rows;
 * outside Agent Homes, counting goes through section_rows, which filters on reading, so
 * selected_row is a position among the rows that pass the filter, not an index into the TOML
 * array. After an invalidation the refresh has to run before rows are counted, because a stale
 * section counts as empty.
 */
#include "editor/editor_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "editor/field_specs.h"
#include "editor/presets.h"

namespace kiv::editor {
namespace {

using tomldoc::Item;

// Falls back when the key is absent and also when its value is not a string, so a tool whose name
// is an integer is labelled "?".
std::string string_or(const Item& table, std::string_view key, std::string_view fallback) {
  auto item = table.get(key);
  if (item && item->is_value() && item->value.is_string()) return item->value.string_value;
  return std::string(fallback);
}

// A missing key, or one that is not an array of tables, gives no rows.
EntryRows build_entry_rows(const ConfigEditorApp& app, const tomldoc::Document& shown, const SectionSpec& section) {
  EntryRows rows;
  auto array = shown.get({std::string(section.key)});
  if (!array || !array->is_array_of_tables()) return rows;
  std::size_t global_count = 0;
  bool global_has_array = false;
  if (auto global = app.docs.global_doc.get({std::string(section.key)}); global && global->is_array_of_tables()) {
    global_has_array = true;
    global_count = global->tables.size();
  }
  for (std::size_t i = 0; i < array->tables.size(); ++i) {
    EntryRow row{entry_label(section.key, array->tables[i]), i, std::nullopt};
    if (app.docs.view == EditorView::Merged) {
      // Relies on the merged array listing the global entries first: with two global entries, rows
      // 0 and 1 are Global and row 2 onwards is Local.
      row.layer = !global_has_array || i >= global_count ? EditTarget::Local : EditTarget::Global;
    }
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

FieldRows build_field_rows(const ConfigEditorApp& app, const tomldoc::Document& shown, const SectionSpec& section) {
  FieldRows rows;
  const bool merged = app.docs.view == EditorView::Merged;
  std::optional<Item> table = shown.get({std::string(section.key)});
  // A key of the wrong shape is treated as absent, so the fields show their defaults.
  if (table && !table->is_table_like()) table.reset();
  const std::vector<FieldSpec> specs = section_field_specs(section.key);
  auto origin = [&](std::string_view key) -> std::optional<ValueOrigin> {
    if (!merged) return std::nullopt;
    return classify_value_origin(app.docs, section.key, key);
  };
  for (const FieldSpec& field_spec : specs) {
    FieldRow row{std::string(field_spec.key), "", false, true, std::nullopt};
    // A value present in the table wins; only then does the row show a placeholder, whose is_set
    // stays false and whose origin stays empty.
    if (auto item = table ? table->get(field_spec.key) : std::nullopt) {
      row.value_text = format_value_text(*item);
      row.is_set = true;
      row.origin = origin(field_spec.key);
    } else if (field_spec.default_text.empty()) {
      row.value_text = "<unset>";
    } else if (field_spec.kind.type == FieldKind::Type::List) {
      // The brackets are added here, so a list default of a, b shows as <default: [a, b]>.
      row.value_text = fmt::format("<default: [{}]>", field_spec.default_text);
    } else {
      row.value_text = fmt::format("<default: {}>", field_spec.default_text);
    }
    rows.rows.push_back(std::move(row));
  }
  // Keys without a spec follow the known fields and are marked known = false, so a misspelt or
  // unsupported key stays visible.
  if (table) {
    for (const auto& entry : table->table_entries()) {
      const bool known =
          std::any_of(specs.begin(), specs.end(), [&](const FieldSpec& s) { return s.key == entry.key; });
      if (known) continue;
      rows.rows.push_back(FieldRow{entry.key, fmt::format("[unknown] {}", format_value_text(entry.item)), true, false,
                                   origin(entry.key)});
    }
  }
  // Taken after the unknown keys are added, since they can be the longest.
  for (const FieldRow& row : rows.rows) rows.key_width = std::max(rows.key_width, row.key.size());
  return rows;
}

}  // namespace

std::string entry_label(std::string_view section_key, const Item& entry) {
  if (section_key == "tool") {
    return fmt::format("{}  {} -> {}  [{}]", string_or(entry, "name", "?"), string_or(entry, "path", "?"),
                       string_or(entry, "container_path", "?"), string_or(entry, "mode", "ro"));
  }
  if (section_key == "mount" || section_key == "agent_mount") {
    std::string label =
        fmt::format("{} -> {}  [{}] [{}]", string_or(entry, "host", "?"), string_or(entry, "container", "?"),
                    string_or(entry, "mode", "ro"), string_or(entry, "kind", "dir"));
    auto optional = entry.get("optional");
    // Only a boolean true adds the mark; false, or a value of another type, leaves the label as it
    // is.
    if (optional && optional->is_value() && optional->value.kind == tomldoc::ValueKind::Boolean &&
        optional->value.bool_value) {
      label += " [optional]";
    }
    return label;
  }
  if (section_key == "secret") {
    const std::string env = string_or(entry, "env", "?");
    // The first source that fits decides the label: from_env, then secret_store, then command. A
    // command shows its first element alone, so ["pass", "show", "x"] for TOKEN gives "TOKEN
    // command=pass".
    if (auto from_env = entry.get("from_env"); from_env && from_env->is_value() && from_env->value.is_string()) {
      return fmt::format("{}  from_env={}", env, from_env->value.string_value);
    }
    if (entry.get("secret_store")) return fmt::format("{}  secret_store", env);
    if (auto command = entry.get("command"); command && command->is_value() && command->value.is_array() &&
                                             !command->value.elements.empty() &&
                                             command->value.elements.front().value.is_string()) {
      return fmt::format("{}  command={}", env, command->value.elements.front().value.string_value);
    }
    return env;
  }
  return "?";
}

void refresh_section_cache(ConfigEditorApp& app) {
  const bool any_stale = std::any_of(app.row_cache.begin(), app.row_cache.end(),
                                     [](const SectionRows& rows) { return std::holds_alternative<StaleRows>(rows); });
  // The shown document is put together once, and only when some section needs it; sections that
  // are still fresh keep their rows.
  if (any_stale) {
    const tomldoc::Document shown =
        app.docs.view == EditorView::Merged ? build_merged_document(app.docs) : app.docs.target_doc();
    for (std::size_t i = 0; i < SECTION_COUNT; ++i) {
      if (!std::holds_alternative<StaleRows>(app.row_cache[i])) continue;
      const SectionSpec& section = SECTIONS[i];
      if (section.is_array()) {
        app.row_cache[i] = build_entry_rows(app, shown, section);
      } else {
        app.row_cache[i] = build_field_rows(app, shown, section);
      }
    }
    // Read from the target even in the merged view, where the rows come from both layers.
    app.agent_home_checked = agent_home_checked_flags(app.docs.target_doc());
  }
  // Runs even when nothing was stale, because a changed filter can hide the selected section or
  // row without touching the cache.
  clamp_selection(app);
}

std::size_t selected_row_count(const ConfigEditorApp& app) {
  if (app.selected_section == AGENT_HOMES_SECTION) return visible_agent_presets(app).size();
  SectionRows rows = section_rows(app, app.selected_section);
  if (const auto* entries = std::get_if<EntryRows>(&rows)) return entries->rows.size();
  if (const auto* fields = std::get_if<FieldRows>(&rows)) return fields->rows.size();
  // Stale rows end here, so clamping before a refresh would send the selection back to row 0.
  return 0;
}

void clamp_selection(ConfigEditorApp& app) {
  const std::vector<std::size_t> visible = visible_sections(app);
  // The section is settled before the rows are counted, as the count depends on it. When the
  // filter hides every section, the selected one stays.
  if (!visible.empty() && std::find(visible.begin(), visible.end(), app.selected_section) == visible.end()) {
    app.selected_section = visible.front();
    app.selected_row = 0;
  }
  const std::size_t count = selected_row_count(app);
  // Zero is handled apart because count - 1 would wrap around. Otherwise row 5 of 3 rows becomes
  // row 2.
  if (count == 0) {
    app.selected_row = 0;
  } else if (app.selected_row >= count) {
    app.selected_row = count - 1;
  }
}

void select_previous_row(ConfigEditorApp& app) {
  if (app.focus == EditorFocus::Main) {
    if (app.selected_row > 0) --app.selected_row;
    return;
  }
  const std::vector<std::size_t> visible = visible_sections(app);
  if (visible.empty()) return;
  auto at = std::find(visible.begin(), visible.end(), app.selected_section);
  std::size_t next = app.selected_section;
  // A section hidden by the filter has no neighbours, so the move goes to the first visible one.
  // At the top the selection stays and does not wrap.
  if (at == visible.end()) {
    next = visible.front();
  } else if (at != visible.begin()) {
    next = *(at - 1);
  }
  // The row goes back to 0 only when the section really changes; a press at the end of the list
  // keeps it.
  if (next != app.selected_section) {
    app.selected_section = next;
    app.selected_row = 0;
  }
}

void select_next_row(ConfigEditorApp& app) {
  if (app.focus == EditorFocus::Main) {
    // Adding to the row, not subtracting from the count, keeps an empty section from wrapping the
    // unsigned value.
    if (app.selected_row + 1 < selected_row_count(app)) ++app.selected_row;
    return;
  }
  const std::vector<std::size_t> visible = visible_sections(app);
  if (visible.empty()) return;
  auto at = std::find(visible.begin(), visible.end(), app.selected_section);
  std::size_t next = app.selected_section;
  if (at == visible.end()) {
    next = visible.front();
  } else if (at + 1 != visible.end()) {
    next = *(at + 1);
  }
  if (next != app.selected_section) {
    app.selected_section = next;
    app.selected_row = 0;
  }
}

}  // namespace kiv::editor
