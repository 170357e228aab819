/*
 * Builds the entry forms of the array sections and writes committed forms back to the target TOML
 * document. Opening runs from begin_add_entry or begin_edit_entry through build_entry_form, where
 * constant tables fix each form's field order, start text and fallbacks, and ends with the form
 * stored in app.mode. commit_entry_form passes that form to apply_entry_form_to_document, which
 * works on a copy and replaces the document only on success. For an edit, the stored entry's form
 * is built again and compared, so that untouched fields are not rewritten. Merged view refuses
 * adding, editing and deleting alike.
 */
#include "editor/forms.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "editor/field_text.h"
#include "editor/tool_entries.h"
#include "util/text.h"

namespace kiv::editor {

namespace {

// The field tables below refer to these arrays through spans, so they need to live as long as the
// program.
constexpr std::array<std::string_view, 2> MODE_OPTIONS = {"ro", "rw"};
constexpr std::array<std::string_view, 2> WHEN_OPTIONS = {"always", "browser"};
constexpr std::array<std::string_view, 2> KIND_OPTIONS = {"dir", "file"};

constexpr std::string_view MERGED_REFUSAL =
    "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.";

/// How a field's start text is read from the entry.
enum class StartText { String, Choice, Bool, Directories, Secrets, InlineMap, Argv };

// A row of the constant tables below. The fallback is read only for the String and Choice start
// kinds; a Bool field opens as false when nothing is stored, whatever its fallback says.
struct FieldSpec {
  std::string_view label;
  std::string_view key;
  FormFieldKind::Type type;
  std::span<const std::string_view> options;
  std::string_view fallback;
  bool required;
  StartText start;
};

using Type = FormFieldKind::Type;

// The last two keys, directories and secrets, are not keys of the entry: their text stands for the
// nested arrays directory and secret, as nested_array_of maps them.
constexpr std::array<FieldSpec, 8> TOOL_FIELDS = {{
    {"name", "name", Type::Text, {}, "", true, StartText::String},
    {"path", "path", Type::Text, {}, "", true, StartText::String},
    {"container_path", "container_path", Type::Text, {}, "", true, StartText::String},
    {"mode", "mode", Type::Choice, MODE_OPTIONS, "ro", false, StartText::Choice},
    {"when", "when", Type::Choice, WHEN_OPTIONS, "always", false, StartText::Choice},
    {"optional", "optional", Type::Bool, {}, "false", false, StartText::Bool},
    {"directories", "directories", Type::Text, {}, "", false, StartText::Directories},
    {"secrets", "secrets", Type::Text, {}, "", false, StartText::Secrets},
}};

// Kept apart from the other mount fields because an agent_mount form has just these three, while a
// mount form weaves the rest around them.
constexpr std::array<FieldSpec, 3> MOUNT_BASE_FIELDS = {{
    {"host", "host", Type::Text, {}, "", true, StartText::String},
    {"container", "container", Type::Text, {}, "", true, StartText::String},
    {"kind", "kind", Type::Choice, KIND_OPTIONS, "dir", false, StartText::Choice},
}};
constexpr FieldSpec MOUNT_MODE = {"mode", "mode", Type::Choice, MODE_OPTIONS, "ro", false, StartText::Choice};
constexpr FieldSpec MOUNT_WHEN = {"when", "when", Type::Choice, WHEN_OPTIONS, "always", false, StartText::Choice};
// A fallback is real start text, so a new mount committed with this field untouched stores source
// = "config".
constexpr std::array<FieldSpec, 3> MOUNT_TAIL_FIELDS = {{
    {"source", "source", Type::Text, {}, "config", false, StartText::String},
    {"create", "create", Type::Bool, {}, "false", false, StartText::Bool},
    {"optional", "optional", Type::Bool, {}, "false", false, StartText::Bool},
}};

// Only env is required. With every source left blank, default_secret_source fills in from_env on
// commit.
constexpr std::array<FieldSpec, 7> SECRET_FIELDS = {{
    {"env", "env", Type::Text, {}, "", true, StartText::String},
    {"from_env", "from_env", Type::Text, {}, "", false, StartText::String},
    {"secret_store", "secret_store", Type::Text, {}, "", false, StartText::InlineMap},
    {"command (TOML argv array)", "command", Type::Text, {}, "", false, StartText::Argv},
    {"provider", "provider", Type::Text, {}, "", false, StartText::String},
    {"var", "var", Type::Text, {}, "", false, StartText::String},
    {"attributes", "attributes", Type::Text, {}, "", false, StartText::InlineMap},
}};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// A new entry has no table, so each read ends in the fallback or an empty text. The text for each
// start kind has to be in the form apply_field reads back for the same key.
std::string start_text(const FieldSpec& field_spec, const std::optional<tomldoc::Item>& entry) {
  std::optional<tomldoc::Item> item;
  if (entry) item = entry->get(field_spec.key);
  const bool is_value = item && item->is_value();
  switch (field_spec.start) {
    case StartText::String:
    case StartText::Choice:
      if (is_value && item->value.is_string()) return item->value.string_value;
      return std::string(field_spec.fallback);
    case StartText::Bool:
      // The whole chain before the question mark is one condition, so a missing or non-boolean
      // value opens as false.
      return is_value && item->value.kind == tomldoc::ValueKind::Boolean && item->value.bool_value ? "true" : "false";
    case StartText::Directories:
      // Reads the nested array directory of the entry; the field's own key plays no part in the
      // lookup.
      return join(collect_nested_entry_keys(entry ? entry->get("directory") : std::nullopt, directory_entry_keys()),
                  "; ");
    case StartText::Secrets:
      return join(collect_nested_entry_keys(entry ? entry->get("secret") : std::nullopt, secret_entry_keys()), "; ");
    case StartText::InlineMap:
      if (is_value && item->value.is_inline_table()) return format_inline_map_text(item->value);
      return "";
    case StartText::Argv:
      // Rendered as TOML, quotes and brackets included, because parse_argv_array parses the text
      // as TOML again.
      if (is_value && item->value.is_array()) return item->value.render();
      return "";
  }
  return "";
}

// Also used to rebuild a form for comparison on commit, so the start text must depend only on the
// spec and the entry.
FormField make_field(const FieldSpec& field_spec, const std::optional<tomldoc::Item>& entry) {
  FormField field;
  field.kind = FormFieldKind{field_spec.type, field_spec.options};
  field.input = terminal::TextInputState(start_text(field_spec, entry));
  field.label = field_spec.label;
  field.key = field_spec.key;
  field.required = field_spec.required;
  return field;
}

template <std::size_t N>
void append_fields(std::vector<FormField>& fields, const std::array<FieldSpec, N>& specs,
                   const std::optional<tomldoc::Item>& entry) {
  for (const FieldSpec& field_spec : specs) fields.push_back(make_field(field_spec, entry));
}

/// The entry table of a form: the table itself, or the copy of an inline table's entries.
std::optional<tomldoc::Item> as_entry(const std::optional<tomldoc::Item>& item) {
  // Anything that is not a table gives nothing, and the form then opens with its fallbacks.
  if (!item || !item->is_table_like()) return std::nullopt;
  if (item->is_table()) return item;
  tomldoc::Item table = tomldoc::Item::table();
  table.entries = item->table_entries();
  return table;
}

/// The nested array of tables a tool's field edits as text.
std::optional<std::string_view> nested_array_of(std::string_view field_key) {
  if (field_key == "directories") return "directory";
  if (field_key == "secrets") return "secret";
  return std::nullopt;
}

/// Writes one field into `table`; the keys it set or removed go to `touched`.
Result<void> apply_field(tomldoc::Item& table, const FormField& field, std::vector<std::string>& touched) {
  const std::string_view key = field.key;
  const std::string& text = field.input.text();
  const bool blank = trim_unicode_whitespace(text).empty();
  // Recorded before the key is set or removed, so the edit path can carry both kinds of change
  // over to the document.
  touched.emplace_back(key);
  if (key == "command") {
    if (blank) {
      // A blank field unsets the key; passed on to the parser, it would fail as a missing value.
      table.remove(key);
      return {};
    }
    auto argv = parse_argv_array(text);
    if (!argv) return std::unexpected(argv.error());
    table.set(key, tomldoc::Item::of(std::move(*argv)));
    return {};
  }
  if (std::optional<std::string_view> array = nested_array_of(key)) {
    // Replaces the key just recorded, since the change lands under directory or secret and not
    // under the field's own key.
    touched.back() = *array;
    return parse_nested_entries(table, *array, text);
  }
  if (key == "secret_store" || key == "attributes") {
    if (blank) {
      table.remove(key);
      return {};
    }
    auto pairs = parse_key_value_pairs(text);
    if (!pairs) return std::unexpected(pairs.error());
    std::vector<std::pair<std::string, tomldoc::Value>> entries;
    for (auto& [name, value] : *pairs) {
      // A repeated name keeps its first position and takes the last value: a=1, b=2, a=3 stores a
      // = "3", b = "2". Each value is stored as a string, numbers included.
      auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
      if (found != entries.end()) {
        found->second = tomldoc::Value::string(value);
      } else {
        entries.emplace_back(name, tomldoc::Value::string(value));
      }
    }
    table.set(key, tomldoc::Item::of(tomldoc::Value::inline_table(std::move(entries))));
    return {};
  }
  switch (field.kind.type) {
    case Type::Text:
      if (blank) {
        table.remove(key);
      } else {
        // Stored as typed, outer spaces included; trimming only decides whether the field counts
        // as blank.
        table.set(key, tomldoc::Item::of(tomldoc::Value::string(text)));
      }
      break;
    // Choices and booleans have no blank case, so applying one writes the key even when it equals
    // the fallback.
    case Type::Choice: table.set(key, tomldoc::Item::of(tomldoc::Value::string(text))); break;
    case Type::Bool: table.set(key, tomldoc::Item::of(tomldoc::Value::boolean(text == "true"))); break;
  }
  return {};
}

bool holds_string(const tomldoc::Item& table, std::string_view key) {
  auto item = table.get(key);
  return item && item->is_value() && item->value.is_string();
}

/// A secret that names no source reads the variable it is stored under.
void default_secret_source(tomldoc::Item& table, std::vector<std::string>& touched) {
  if (holds_string(table, "provider") || holds_string(table, "from_env")) return;
  // For these two keys presence is enough, whatever the kind, while provider and from_env count
  // only when they hold strings.
  if (table.get("secret_store") || table.get("command")) return;
  auto env = table.get("env");
  // Without a non-empty env string there is no name to take over. With env = "TOKEN" and no
  // source, the entry gets from_env = "TOKEN".
  if (!env || !env->is_value() || !env->value.is_string() || env->value.string_value.empty()) return;
  table.set("from_env", tomldoc::Item::of(tomldoc::Value::string(env->value.string_value)));
  // Recorded because no form field needs to have set this key, and the edit path copies only
  // touched keys.
  touched.emplace_back("from_env");
}

// Positions beyond the end of skip count as not skipped, so an empty list applies every field. The
// first failure stops the loop with table partly changed, which is why
// apply_entry_form_to_document passes in a table of its own.
Result<void> apply_fields(std::string_view section, tomldoc::Item& table, std::span<const FormField> fields,
                          const std::vector<bool>& skip, std::vector<std::string>& touched) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < skip.size() && skip[i]) continue;
    if (auto applied = apply_field(table, fields[i], touched); !applied) return applied;
  }
  // Runs after the fields, so a source cleared in this same form already counts as missing.
  if (section == "secret") default_secret_source(table, touched);
  return {};
}

// Sets the warning itself, so a caller only has to return when this gives true.
bool in_merged_view(ConfigEditorApp& app) {
  if (app.docs.view != EditorView::Merged) return false;
  set_status(app, std::string(MERGED_REFUSAL), StatusLevel::Warning);
  return true;
}

/// The key of the selected section when it is an array section edited by forms.
std::optional<std::string_view> form_section(const ConfigEditorApp& app) {
  // Checked here because the index operator below does no range check, unlike at().
  if (app.selected_section >= SECTION_COUNT) return std::nullopt;
  const SectionSpec& section = SECTIONS[app.selected_section];
  // Single-table sections are edited field by field instead, and the agent homes section is turned
  // away by its index.
  if (!section.is_array() || app.selected_section == AGENT_HOMES_SECTION) return std::nullopt;
  return section.key;
}

std::optional<EntryRow> selected_entry_row(const ConfigEditorApp& app) {
  SectionRows rows = section_rows(app, app.selected_section);
  const auto* entries = std::get_if<EntryRows>(&rows);
  if (!entries || app.selected_row >= entries->rows.size()) return std::nullopt;
  // Returned as a copy, since entries points into the local rows.
  return entries->rows[app.selected_row];
}

void open_form(ConfigEditorApp& app, std::string_view section, EntryFormKind kind, std::vector<FormField> fields) {
  EntryFormMode form;
  form.kind = kind;
  // Measured before the fields are moved away by the next statement.
  form.label_width = form_label_width(fields);
  form.fields = std::move(fields);
  form.section = std::string(section);
  form.focus = 0;
  app.mode = std::move(form);
}

}  // namespace

// Accepts an item straight from a document as well as the table build_entry_form has already
// converted, which as_entry passes through unchanged.
std::vector<FormField> build_mount_fields(const std::optional<tomldoc::Item>& entry) {
  std::vector<FormField> fields;
  append_fields(fields, MOUNT_BASE_FIELDS, as_entry(entry));
  return fields;
}

// An unknown section gives an empty list, which the begin functions take to mean that there is no
// form to open.
std::vector<FormField> build_entry_form(std::string_view section, const std::optional<tomldoc::Item>& entry) {
  const std::optional<tomldoc::Item> table = as_entry(entry);
  std::vector<FormField> fields;
  if (section == "tool") {
    append_fields(fields, TOOL_FIELDS, table);
  } else if (section == "mount") {
    fields = build_mount_fields(table);
    // The second position counts the first insertion: host, container, kind becomes host,
    // container, mode, kind, and inserting at 4 then puts when after kind.
    fields.insert(fields.begin() + 2, make_field(MOUNT_MODE, table));
    fields.insert(fields.begin() + 4, make_field(MOUNT_WHEN, table));
    append_fields(fields, MOUNT_TAIL_FIELDS, table);
  } else if (section == "secret") {
    append_fields(fields, SECRET_FIELDS, table);
  } else if (section == "agent_mount") {
    fields = build_mount_fields(table);
  }
  return fields;
}

// Gives 0 for no fields. In the secret form the label "command (TOML argv array)" sets the width,
// 25.
std::size_t form_label_width(std::span<const FormField> fields) {
  std::size_t width = 0;
  for (const FormField& field : fields) width = std::max(width, field.label.size());
  return width;
}

// Applies every field without skipping, fallbacks included, which suits the fresh table of a new
// entry.
Result<void> apply_entry_form(std::string_view section, tomldoc::Item& table, std::span<const FormField> fields) {
  std::vector<std::string> touched;
  return apply_fields(section, table, fields, {}, touched);
}

Result<void> apply_entry_form_to_document(tomldoc::Document& document, std::string_view section, EntryFormKind kind,
                                          std::span<const FormField> fields) {
  const std::string key(section);
  // All changes go to this copy, and document is replaced only after the last one succeeds, so an
  // early return leaves it as it was.
  tomldoc::Document copy = document;
  std::optional<tomldoc::Item> array = copy.get({key});
  // An absent array passes this check; the edit branch below reports it as a lost entry.
  if (array && !array->is_array_of_tables()) {
    return fail("{} is not an array of tables in this file; edit it there by hand.", key);
  }
  if (kind.add) {
    tomldoc::Item table = tomldoc::Item::table();
    if (auto applied = apply_entry_form(section, table, fields); !applied) return applied;
    if (auto appended = copy.append_table({key}, table); !appended) return appended;
    document = std::move(copy);
    return {};
  }

  // The index dates from when the form was opened, so it is checked again against the array as it
  // is now.
  if (!array || kind.index >= array->tables.size() || !array->tables[kind.index].is_table()) {
    return fail("Entry no longer exists.");
  }
  const tomldoc::Item& original = array->tables[kind.index];
  // Fields left as they opened keep their keys as written: their start text may be a lossy
  // view (nested entries, arrays, dates, values of an unexpected kind).
  const std::vector<FormField> opened = build_entry_form(section, original);
  std::vector<bool> skip(fields.size(), false);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Matched by key, not by position. A field without a counterpart counts as changed and is
    // applied.
    auto same = std::find_if(opened.begin(), opened.end(), [&](const FormField& f) { return f.key == fields[i].key; });
    // An entry without mode opens as ro; left at that, the field is skipped and no mode key is
    // added to the file.
    skip[i] = same != opened.end() && same->input.text() == fields[i].input.text();
  }
  // A form committed as it opened changes nothing, not even the source a secret would get.
  if (std::all_of(skip.begin(), skip.end(), [](bool unchanged) { return unchanged; })) return {};
  // Nested entries are edited in the document itself, so the tables and keys the text leaves
  // as they were keep their place and comments.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::string_view> nested = nested_array_of(fields[i].key);
    if (skip[i] || !nested) continue;
    // Marks the field as done, so that apply_fields does not handle the nested array a second
    // time.
    skip[i] = true;
    if (auto edited = edit_nested_entries(copy, {key, kind.index}, *nested, fields[i].input.text()); !edited) {
      return edited;
    }
  }
  // Collects the changes to the remaining fields, including a source added for a secret. Only
  // touched keys go on to copy, so the nested arrays edited there are not overwritten by the old
  // ones in this table.
  tomldoc::Item table = original;
  std::vector<std::string> touched;
  if (auto applied = apply_fields(section, table, fields, skip, touched); !applied) return applied;
  for (const std::string& name : touched) {
    const tomldoc::Path path = {key, kind.index, name};
    // A touched key still present was set, and a missing one was removed. from_env can be listed
    // twice, once when cleared and once when filled in again by default; the second round just
    // writes the same value.
    if (std::optional<tomldoc::Item> item = table.get(name)) {
      if (auto set = copy.set(path, *item); !set) return set;
    } else {
      copy.remove(path);
    }
  }
  document = std::move(copy);
  return {};
}

void begin_add_entry(ConfigEditorApp& app) {
  if (in_merged_view(app)) return;
  std::optional<std::string_view> section = form_section(app);
  if (!section) return;
  std::vector<FormField> fields = build_entry_form(*section, std::nullopt);
  if (fields.empty()) return;
  // The index is not read when adding, so 0 is only a filler.
  open_form(app, *section, EntryFormKind{true, 0}, std::move(fields));
}

void begin_edit_entry(ConfigEditorApp& app) {
  if (in_merged_view(app)) return;
  std::optional<std::string_view> section = form_section(app);
  if (!section) return;
  std::optional<EntryRow> row = selected_entry_row(app);
  if (!row) return;
  // Stays empty when the target document has no table at this index. The form then opens with
  // fallbacks, and the commit checks the entry again.
  std::optional<tomldoc::Item> entry;
  std::optional<tomldoc::Item> array = app.docs.target_doc().get({std::string(*section)});
  if (array && array->is_array_of_tables() && row->index < array->tables.size() &&
      array->tables[row->index].is_table()) {
    entry = array->tables[row->index];
  }
  std::vector<FormField> fields = build_entry_form(*section, entry);
  if (fields.empty()) return;
  open_form(app, *section, EntryFormKind{false, row->index}, std::move(fields));
}

void begin_delete_entry(ConfigEditorApp& app) {
  if (in_merged_view(app)) return;
  std::optional<std::string_view> section = form_section(app);
  if (!section) return;
  std::optional<EntryRow> row = selected_entry_row(app);
  if (!row) return;
  // Nothing is deleted yet: the mode keeps the section and entry index for the answer. The message
  // counts rows from 1, so row 0 is shown as entry 1.
  app.mode = ConfirmDeleteMode{std::string(*section), row->index};
  set_status(app, fmt::format("Delete entry {}? [y/N]", app.selected_row + 1), StatusLevel::Warning);
}

void commit_entry_form(ConfigEditorApp& app) {
  auto* form = std::get_if<EntryFormMode>(&app.mode);
  if (!form) return;
  // Checked before the document is touched. The first empty required field ends the commit with
  // the mode unchanged, so the form stays open for correction.
  for (const FormField& field : form->fields) {
    if (field.required && field.input.text().empty()) {
      set_status(app, fmt::format("{} is required", field.key), StatusLevel::Error);
      return;
    }
  }
  tomldoc::Document& document = app.docs.target_doc();
  // Rendered before applying, because an edit can succeed without changing the document, and
  // comparing the text shows that.
  const std::string before = document.render();
  if (auto applied = apply_entry_form_to_document(document, form->section, form->kind, form->fields); !applied) {
    set_status(app, applied.error().message, StatusLevel::Error);
    return;
  }
  if (!form->kind.add && document.render() == before) {
    // Nothing to write: the file stays unmodified, as when the form is left with Esc.
    app.mode = NormalMode{};
    // Clears a message left by an earlier failed commit of the same form.
    app.status.reset();
    return;
  }
  // Saved before the mode is replaced: form points into app.mode, and assigning NormalMode
  // destroys what it points to.
  const bool added = form->kind.add;
  app.docs.target_dirty() = true;
  invalidate_section_cache(app);
  app.mode = NormalMode{};
  set_status(app, added ? "Entry added." : "Entry updated.", StatusLevel::Success);
}

}  // namespace kiv::editor
