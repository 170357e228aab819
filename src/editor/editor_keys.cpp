/*
 * Turns one key event or one paste into changes of the shared ConfigEditorApp. handle_editor_key
 * picks a handler by the variant in app.mode; normal mode then looks at the open overlay, the Ctrl
 * shortcuts, the help and the focused pane, in that order. The mode handlers get a reference into
 * app.mode, so assigning a new mode destroys what they were given: whatever is needed later has to
 * be copied out first. Commits signal success by putting the editor back in NormalMode, and the
 * Ctrl-S branches read that before they save. Code that changes the target, the view or the
 * entries also drops the section cache.
 */
#include "editor/editor_keys.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "editor/agent_lock_warning.h"
#include "editor/editor_rows.h"
#include "editor/editor_save.h"
#include "editor/field_specs.h"
#include "editor/forms.h"
#include "editor/presets.h"
#include "editor/suggestions.h"
#include "terminal/unsaved_changes.h"
#include "tomldoc/array_edit.h"
#include "util/text.h"

namespace kiv::editor {
namespace {

using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyModifier;
using tomldoc::Value;

constexpr std::string_view MERGED_REFUSAL =
    "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.";

// Compares only the key code and the exact character: modifiers are not looked at, and 'R' is not
// 'r'.
bool is_char(const KeyEvent& key, char32_t c) { return key.code == KeyCode::Char && key.character == c; }
// `c` must be a lowercase ASCII letter, since the uppercase form is computed by offset: 'y' is
// 121, and 121 - 97 + 65 gives 89, 'Y'.
bool is_char_either_case(const KeyEvent& key, char c) {
  return key.code == KeyCode::Char && (key.character == static_cast<char32_t>(c) ||
                                       key.character == static_cast<char32_t>(c - 'a' + 'A'));
}

// The input's own editing keys; entry forms leave Home and End alone.
void edit_input(terminal::TextInputState& input, const KeyEvent& key, bool home_end) {
  if (!home_end && (key.code == KeyCode::Home || key.code == KeyCode::End)) return;
  (void)input.handle_key(key);
}

// Stops at once only when neither file has unsaved edits. Otherwise it just opens the question,
// and the next key reaches answer_unsaved_changes through handle_normal_key. Clearing `running`
// ends nothing by itself: the event loop reads it after the key is handled.
void quit(ConfigEditorApp& app) {
  if (!app.docs.has_unsaved_edits()) {
    app.running = false;
    return;
  }
  app.overlay = UnsavedChangesOverlay{};
  set_status(app, std::string(terminal::UNSAVED_CHANGES_QUESTION), StatusLevel::Warning);
}

// Y to the question before quitting: each file with unsaved edits is saved, the target's
// first, the target following the save so that its status and any validation dialog are
// about the file just written; the editor quits once none is left. A failed save stops here
// and the editor stays; one that does not validate leaves the dialog open, and its answer
// carries on from here (`quit_after_overlay`).
void save_all_and_quit(ConfigEditorApp& app, const SaveConfigTarget& save) {
  // The pair is built once, before the first pass, so changing the target inside the loop does not
  // alter the order: starting on Local gives Local, then Global.
  for (const EditTarget file : {app.docs.target, app.docs.target == EditTarget::Global ? EditTarget::Local
                                                                                         : EditTarget::Global}) {
    if (!app.docs.dirty(file)) continue;
    if (app.docs.target != file) {
      app.docs.target = file;
      // The rows now come from the other file, so the old row number and the cached section no
      // longer apply.
      app.selected_row = 0;
      invalidate_section_cache(app);
    }
    switch (save_and_validate(app, save)) {
      // This break leaves only the switch; the loop goes on to the other file.
      case SaveOutcome::Valid: break;
      // Returning keeps the loop from going past the open dialog. After the answer this function
      // is called again from the start, and the dirty check picks out what is still to be saved.
      case SaveOutcome::Invalid: app.quit_after_overlay = true; return;
      case SaveOutcome::Failed: return;
    }
  }
  // Asked afresh instead of assumed from the loop, so the editor stays open if an edit is still
  // unsaved.
  if (!app.docs.has_unsaved_edits()) app.running = false;
}

void handle_filter_key(ConfigEditorApp& app, FilterMode& mode, const KeyEvent& key, const SaveConfigTarget& save) {
  // Enter and Ctrl-S both apply the filter; Ctrl-S also saves, once the mode and the selection are
  // settled.
  if (key.code == KeyCode::Enter || key.is_control(U's')) {
    app.filter = mode.input.text();
    // This destroys the FilterMode behind `mode`, which is why the text is copied to app.filter
    // first. `mode` must not be used below.
    app.mode = NormalMode{};
    app.selected_row = 0;
    clamp_selection(app);
    // Trimming decides only which message is shown; app.filter keeps the text as typed, blanks
    // included.
    if (trim_ascii_whitespace(app.filter).empty()) {
      set_status(app, "Search cleared.", StatusLevel::Info);
    } else {
      set_status(app, fmt::format("Filter: {}", app.filter), StatusLevel::Info);
    }
    if (key.is_control(U's')) (void)save_and_validate(app, save);
    return;
  }
  if (key.code == KeyCode::Esc) {
    // Esc drops the filter altogether, including one that was in force before the input opened,
    // instead of going back to it.
    app.filter.clear();
    app.mode = NormalMode{};
    app.selected_row = 0;
    clamp_selection(app);
    set_status(app, "Search cleared.", StatusLevel::Info);
    return;
  }
  edit_input(mode.input, key, true);
}

// Ends in one of two states that the caller reads from app.mode: NormalMode when the value was
// written or needed no change, or the input still open when parse_field_text refused the text.
// After a return in NormalMode the caller's `mode` reference is dead.
void commit_value(ConfigEditorApp& app, EditValueMode& mode) {
  // Writing back what was shown would still rewrite the value's spelling (its layout, its
  // comments, its quotes) and mark the file modified.
  if (mode.input.text() == mode.start_text) {
    app.mode = NormalMode{};
    return;
  }
  auto value = parse_field_text(mode.kind, mode.section, mode.key, mode.input.text());
  if (!value) {
    set_status(app, value.error().display(), StatusLevel::Error);
    return;
  }
  // Copied because they are still needed after the mode that owns them has been replaced.
  const std::string section = mode.section;
  const std::string key = mode.key;
  const auto current = app.docs.target_doc().get({section, key});
  if (mode.kind.type == FieldKind::Type::List) {
    // The list's text is one line; the array in the file keeps its lines and comments.
    if (current && current->is_value() && current->value.is_array()) {
      std::vector<Value> elements;
      for (const tomldoc::ArrayElement& element : value->elements) elements.push_back(element.value);
      *value = tomldoc::edit_array_elements(current->value, elements);
    }
  }
  // Catches text that differs from the start text but means the same value, so the file is not
  // marked modified for nothing. Typing "+5" over 5, for instance, gets past the first check but
  // parses to the same integer.
  if (current && current->is_value() && current->value.render() == value->render()) {
    app.mode = NormalMode{};
    return;
  }
  set_target_value(app, section, key, *value);
  app.mode = NormalMode{};
  warn_if_agent_unlocked(app, section, key);
}

// Ctrl-G, Esc, Enter and Ctrl-S are taken here; what is left goes to the input as editing keys.
// Esc throws the typed text away without touching the document.
void handle_edit_value_key(ConfigEditorApp& app, EditValueMode& mode, const KeyEvent& key,
                           const SaveConfigTarget& save) {
  if (key.is_control(U'g')) {
    accept_top_suggestion(app);
    return;
  }
  if (key.code == KeyCode::Esc) {
    app.mode = NormalMode{};
    return;
  }
  if (key.code == KeyCode::Enter) {
    commit_value(app, mode);
    return;
  }
  if (key.is_control(U's')) {
    // A value the commit refuses keeps its input open with the reason; nothing is saved.
    commit_value(app, mode);
    // NormalMode also covers a value left unchanged, so Ctrl-S then still saves edits made
    // earlier.
    if (std::holds_alternative<NormalMode>(app.mode)) (void)save_and_validate(app, save);
    return;
  }
  edit_input(mode.input, key, true);
}

// Moves to the next option and wraps at the end: with three options, position 2 leads to (2 + 1) %
// 3 = 0, the first.
void step_choice(FormField& field) {
  const auto& options = field.kind.options;
  // The modulo below would divide by zero with no options.
  if (options.empty()) return;
  const auto found = std::find(options.begin(), options.end(), field.input.text());
  const std::size_t position = found == options.end() ? 0 : static_cast<std::size_t>(found - options.begin());
  field.input.set_text(std::string(options[(position + 1) % options.size()]));
}

// Keys act on the focused field, but a commit takes the whole form. Tab and BackTab stop at the
// ends without wrapping; Enter moves on like Tab until the last field, where it commits.
void handle_entry_form_key(ConfigEditorApp& app, EntryFormMode& mode, const KeyEvent& key,
                           const SaveConfigTarget& save) {
  // With no fields there is nothing to focus, and size() - 1 below would wrap around to a huge
  // index. Only closing the form is left.
  if (mode.fields.empty()) {
    if (key.code == KeyCode::Esc) app.mode = NormalMode{};
    return;
  }
  // Keeps the index inside the vector before it is used: a focus of 5 with three fields becomes 2.
  mode.focus = std::min(mode.focus, mode.fields.size() - 1);
  FormField& field = mode.fields[mode.focus];
  const bool last = mode.focus + 1 == mode.fields.size();
  if (key.is_control(U'g')) {
    accept_top_suggestion(app);
    return;
  }
  if (key.is_control(U's')) {
    // The whole form is committed, whichever field has the focus; a form the commit refuses
    // stays open with the reason, and nothing is saved.
    commit_entry_form(app);
    // As with a single value, the mode tells whether the commit went through. `mode` and `field`
    // may be gone by now, so only app is read.
    if (std::holds_alternative<NormalMode>(app.mode)) (void)save_and_validate(app, save);
    return;
  }
  // A character with Ctrl or Alt is a command for the text input and not something typed. It is
  // handled before the Space cases, so Ctrl-Space does not flip a Bool or step a Choice.
  const bool command =
      has_key_modifier(key.modifiers, KeyModifier::Control) || has_key_modifier(key.modifiers, KeyModifier::Alt);
  switch (key.code) {
    case KeyCode::Tab:
      if (!last) ++mode.focus;
      return;
    case KeyCode::BackTab:
      if (mode.focus > 0) --mode.focus;
      return;
    case KeyCode::Enter:
      if (!last) {
        ++mode.focus;
      } else {
        commit_entry_form(app);
      }
      return;
    case KeyCode::Esc:
      app.mode = NormalMode{};
      // The status may still hold the reason why the last commit was refused, which means nothing
      // once the form is closed.
      app.status.reset();
      return;
    case KeyCode::Char:
      if (command) {
        if (field.kind.type == FormFieldKind::Type::Text) edit_input(field.input, key, false);
        return;
      }
      if (key.character == U' ' && field.kind.type == FormFieldKind::Type::Bool) {
        // Text other than "true" becomes "true", so the first Space gives an empty field a valid
        // value.
        field.input.set_text(field.input.text() == "true" ? "false" : "true");
        return;
      }
      if (key.character == U' ' && field.kind.type == FormFieldKind::Type::Choice) {
        step_choice(field);
        return;
      }
      // Typing, erasing and moving the cursor reach Text fields alone. Other kinds ignore these
      // keys, so a Bool or Choice cannot be left holding half a word.
      if (field.kind.type == FormFieldKind::Type::Text) edit_input(field.input, key, false);
      return;
    case KeyCode::Backspace:
    case KeyCode::Delete:
    case KeyCode::Left:
    case KeyCode::Right:
      if (field.kind.type == FormFieldKind::Type::Text) edit_input(field.input, key, false);
      return;
    default: return;
  }
}

// Only y or Y deletes. Any other key cancels, the Esc that stands in for Ctrl-C included.
void handle_confirm_delete_key(ConfigEditorApp& app, const ConfirmDeleteMode& mode, const KeyEvent& key) {
  if (!is_char_either_case(key, 'y')) {
    app.mode = NormalMode{};
    app.status.reset();
    return;
  }
  // Copied before the next assignment destroys the ConfirmDeleteMode that `mode` refers to.
  const std::string section = mode.section;
  const std::size_t index = mode.index;
  app.mode = NormalMode{};
  tomldoc::Document& doc = app.docs.target_doc();
  auto array = doc.get({section});
  // The index was stored when the question opened, so it is checked against the document as it is
  // now. If it no longer fits, the question closes and nothing is changed.
  if (!array || !array->is_array_of_tables() || index >= array->tables.size()) return;
  if (!doc.remove_table({section}, index)) return;
  app.docs.target_dirty() = true;
  invalidate_section_cache(app);
  set_status(app, "Entry deleted.", StatusLevel::Success);
  // `array` was fetched before the removal, so one is taken off its count. Deleting from three
  // entries leaves 2, and a selection on row 2 moves up to row 1.
  const std::size_t remaining = array->tables.size() - 1;
  // Zero needs its own branch: remaining - 1 is unsigned and would wrap to the largest value,
  // leaving the selection where it was.
  if (remaining == 0) {
    app.selected_row = 0;
  } else if (app.selected_row > remaining - 1) {
    app.selected_row = remaining - 1;
  }
}

// Lowercase r takes the save back and k keeps it. Other keys, Esc among them, leave the dialog
// open, so the errors cannot be passed over without an answer.
void answer_validation_error(ConfigEditorApp& app, const KeyEvent& key, const SaveConfigTarget& save) {
  if (is_char(key, U'r')) {
    app.overlay = NoOverlay{};
    undo_from_backup(app);
  } else if (is_char(key, U'k')) {
    app.overlay = NoOverlay{};
    set_status(app, "Saved (validation errors kept).", StatusLevel::Warning);
  } else {
    return;
  }
  if (app.quit_after_overlay) {
    // Cleared before the call, because save_all_and_quit sets it again if the second file does not
    // validate either.
    app.quit_after_overlay = false;
    save_all_and_quit(app, save);
  }
}

// A key that is no answer leaves the question open.
void answer_unsaved_changes(ConfigEditorApp& app, const KeyEvent& key, const SaveConfigTarget& save) {
  const std::optional<terminal::UnsavedChangesAnswer> answer = terminal::unsaved_changes_answer(key);
  if (!answer) return;
  // Closed before acting on the answer: saving may open the validation dialog, and clearing the
  // overlay afterwards would wipe it out.
  app.overlay = NoOverlay{};
  app.quit_after_overlay = false;
  switch (*answer) {
    case terminal::UnsavedChangesAnswer::SaveAndQuit: save_all_and_quit(app, save); break;
    // Nothing is written; the edits are gone when the loop ends.
    case terminal::UnsavedChangesAnswer::DiscardAndQuit: app.running = false; break;
    case terminal::UnsavedChangesAnswer::Cancel: app.status.reset(); break;
  }
}

// switch_target has already moved to Local when this question appears. Creating the file or
// keeping a draft therefore leaves the target alone, while Esc has to set it back to Global. If
// creation fails, the editor stays on Local with the error as its status.
void answer_create_local(ConfigEditorApp& app, const KeyEvent& key) {
  if (key.code == KeyCode::Enter || is_char_either_case(key, 'c')) {
    app.overlay = NoOverlay{};
    if (auto created = create_local_config_file(app.docs); !created) {
      set_status(app, fmt::format("Failed to create local config: {}", created.error().display()), StatusLevel::Error);
    } else {
      invalidate_section_cache(app);
      set_status(app, "Created .kiv/config.toml for this repo.", StatusLevel::Success);
    }
  } else if (is_char_either_case(key, 'l')) {
    app.overlay = NoOverlay{};
    set_status(app, "Local draft selected. Save later to create .kiv/config.toml.", StatusLevel::Info);
  } else if (key.code == KeyCode::Esc) {
    app.overlay = NoOverlay{};
    app.docs.target = EditTarget::Global;
    set_status(app, "Stayed on Global config.", StatusLevel::Info);
    invalidate_section_cache(app);
  }
}

// The two refusals come before any change, so a refused switch leaves target, row and cache as
// they were.
void switch_target(ConfigEditorApp& app) {
  if (!app.in_git_repo) {
    set_status(app, "Repo-local target is disabled because this directory is not in a git repo.",
               StatusLevel::Warning);
    return;
  }
  if (app.overlay_refusal) {
    set_status(
        app,
        fmt::format("Repo-local target is disabled: the repository overlay is refused ({}).", *app.overlay_refusal),
        StatusLevel::Warning);
    return;
  }
  // The target changes before the question about a missing file is asked; answer_create_local
  // relies on that.
  app.docs.target = app.docs.target == EditTarget::Global ? EditTarget::Local : EditTarget::Global;
  if (app.docs.target == EditTarget::Local && !app.docs.local_exists) {
    app.overlay = CreateLocalOverlay{};
    set_status(app, "Repo-local config is missing. Create it now or keep a local draft until save.",
               StatusLevel::Warning);
  } else {
    set_status(app,
               app.docs.target == EditTarget::Global ? fmt::format("Target: Global ({})", app.docs.global_label)
                                                     : std::string("Target: Local (.kiv/config.toml)"),
               StatusLevel::Info);
  }
  // The two files can hold different entries, so a row number from one is not carried over to the
  // other.
  app.selected_row = 0;
  invalidate_section_cache(app);
}

// Returns whether the key was used. On false, handle_normal_key goes on with it as a plain
// character.
bool handle_global_shortcut(ConfigEditorApp& app, const KeyEvent& key, const SaveConfigTarget& save) {
  if (key.is_control(U's')) {
    (void)save_and_validate(app, save);
  } else if (key.is_control(U'z')) {
    undo_from_backup(app);
  } else if (key.is_control(U'v')) {
    app.docs.view = app.docs.view == EditorView::Raw ? EditorView::Merged : EditorView::Raw;
    set_status(app, fmt::format("View: {}", app.docs.view == EditorView::Raw ? "Raw" : "Merged"), StatusLevel::Info);
    app.selected_row = 0;
    invalidate_section_cache(app);
  } else if (key.is_control(U't')) {
    switch_target(app);
  } else {
    return false;
  }
  return true;
}

void handle_main_key(ConfigEditorApp& app, const KeyEvent& key) {
  const SectionSpec& section = SECTIONS.at(app.selected_section);
  if (key.code == KeyCode::Enter) {
    // Checked before the kind of section, so Enter in the merged view jumps to the raw value and
    // opens no editor, whatever the section.
    if (app.docs.view == EditorView::Merged) {
      jump_to_raw_value(app);
    } else if (app.selected_section == AGENT_HOMES_SECTION) {
      // presets toggle with Space
    } else if (section.is_array()) {
      begin_edit_entry(app);
    } else {
      begin_edit_value(app);
    }
  } else if (is_char(key, U' ')) {
    if (app.selected_section == AGENT_HOMES_SECTION) {
      // The selected row counts visible presets, not all of them, and has to be translated: with
      // presets 0, 3 and 5 visible, row 1 toggles preset 3. The bounds check covers a list with no
      // visible presets.
      const std::vector<std::size_t> presets = visible_agent_presets(app);
      if (app.selected_row < presets.size()) toggle_agent_home(app, presets[app.selected_row]);
    } else {
      toggle_field_value(app);
    }
  } else if (is_char(key, U'a')) {
    begin_add_entry(app);
  } else if (is_char(key, U'd')) {
    begin_delete_entry(app);
  }
}

// `key` is taken by value because its modifiers may be stripped on the way.
void handle_normal_key(ConfigEditorApp& app, KeyEvent key, const SaveConfigTarget& save) {
  // An open dialog gets every key that comes here, so no shortcut can save or switch files behind
  // it. The last branch takes any overlay not named above it as the create-local question; a new
  // kind needs its own branch.
  if (!std::holds_alternative<NoOverlay>(app.overlay)) {
    if (std::holds_alternative<ValidationErrorOverlay>(app.overlay)) {
      answer_validation_error(app, key, save);
    } else if (std::holds_alternative<UnsavedChangesOverlay>(app.overlay)) {
      answer_unsaved_changes(app, key, save);
    } else {
      answer_create_local(app, key);
    }
    return;
  }
  if (key.code == KeyCode::Char && has_key_modifier(key.modifiers, KeyModifier::Control)) {
    if (handle_global_shortcut(app, key, save)) return;
    // A Ctrl combination that is no shortcut goes on as the bare character, so Ctrl-J moves down
    // as j does.
    key.modifiers = KeyModifier::None;
  }
  if (is_char(key, U'?')) {
    app.help_visible = !app.help_visible;
    return;
  }
  // The key that closes the help is used up: Down closes it without also moving the selection. The
  // Ctrl shortcuts were handled above and work with the help open.
  if (app.help_visible) {
    app.help_visible = false;
    return;
  }
  const bool main = app.focus == EditorFocus::Main;
  switch (key.code) {
    case KeyCode::Enter:
      // From the sidebar, Enter only steps into the section; it takes a second Enter to act on a
      // row.
      if (!main) {
        app.focus = EditorFocus::Main;
        app.selected_row = 0;
      } else {
        handle_main_key(app, key);
      }
      return;
    case KeyCode::Tab:
      app.focus = main ? EditorFocus::Sidebar : EditorFocus::Main;
      app.selected_row = 0;
      return;
    case KeyCode::BackTab:
      // Unlike Tab, this goes one way: in the sidebar it does nothing and keeps the row.
      if (main) {
        app.focus = EditorFocus::Sidebar;
        app.selected_row = 0;
      }
      return;
    case KeyCode::Esc:
      app.focus = EditorFocus::Sidebar;
      app.selected_row = 0;
      app.status.reset();
      // A filter that matches nothing leaves nothing to move to: Esc is the way back.
      if (!app.filter.empty()) {
        app.filter.clear();
        clamp_selection(app);
        set_status(app, "Search cleared.", StatusLevel::Info);
      }
      return;
    case KeyCode::Up: select_previous_row(app); return;
    case KeyCode::Down: select_next_row(app); return;
    default: break;
  }
  if (key.code != KeyCode::Char) return;
  // These characters work in both panes and are taken first, so handle_main_key does not get them.
  // The rest count only when the main pane has the focus.
  if (key.character == U'k') {
    select_previous_row(app);
  } else if (key.character == U'j') {
    select_next_row(app);
  } else if (key.character == U'/') {
    // The footer is the filter's input line while it is open; an old message would hide it.
    app.status.reset();
    // The input starts with the filter in force, so it can be amended without typing it again.
    app.mode = FilterMode{terminal::TextInputState(app.filter)};
  } else if (key.character == U'q') {
    quit(app);
  } else if (main) {
    handle_main_key(app, key);
  }
}

}  // namespace

// Bool and Choice text must match exactly, with no trimming and no change of case: " true" is
// refused. Text is taken as it stands, and a List drops blanks around its items.
Result<Value> parse_field_text(const FieldKind& kind, std::string_view section, std::string_view key,
                               std::string_view text) {
  switch (kind.type) {
    case FieldKind::Type::Bool:
      if (text == "true") return Value::boolean(true);
      if (text == "false") return Value::boolean(false);
      return fail("{}.{} must be 'true' or 'false'", section, key);
    case FieldKind::Type::Choice:
      if (std::find(kind.options.begin(), kind.options.end(), text) != kind.options.end()) return Value::string(text);
      return fail("{}.{} must be one of: {}", section, key, fmt::join(kind.options, ", "));
    case FieldKind::Type::Integer: {
      std::string_view digits = text;
      // One leading plus is allowed and removed here because from_chars does not accept it. The
      // digit check then refuses a second sign, a minus, blanks and empty text: "+8" gives 8,
      // "++8" is refused.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t number = 0;
      const bool all_digits =
          !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      const auto parsed = all_digits ? std::from_chars(digits.data(), digits.data() + digits.size(), number)
                                     : std::from_chars_result{digits.data(), std::errc::invalid_argument};
      // Digits alone are not enough: a number beyond 64 bits makes from_chars report an error, and
      // it is refused here too.
      if (!all_digits || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        return fail("{}.{} must be a whole number", section, key);
      }
      // Both bounds are inclusive.
      if (number < kind.min || number > kind.max) {
        return fail("{}.{} must be between {} and {}", section, key, kind.min, kind.max);
      }
      // The bounds are compared as unsigned numbers, but the stored integer is signed.
      // 9223372036854775808 would fit the first and turn negative in the cast below.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("{}.{} is too large to store", section, key);
      }
      return Value::integer(static_cast<std::int64_t>(number));
    }
    case FieldKind::Type::List: {
      std::vector<std::string> items;
      std::size_t start = 0;
      // A missing comma gives npos, which min turns into the end of the text, so the last piece is
      // read and the next start ends the loop. "a, ,b," yields a and b: empty pieces are skipped.
      // Empty text yields an empty array, not an error.
      while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = trim_ascii_whitespace(text.substr(start, comma - start));
        if (!piece.empty()) items.emplace_back(piece);
        start = comma + 1;
      }
      return Value::string_array(items);
    }
    case FieldKind::Type::Text: return Value::string(text);
  }
  // Reached only by a type the switch does not name; its text is kept as a string.
  return Value::string(text);
}

void handle_editor_key(ConfigEditorApp& app, const KeyEvent& key, const SaveConfigTarget& save) {
  // The word to drop unsaved edits holds for the Ctrl-Z right after it, not for one pressed
  // after more keys (and maybe more edits).
  if (!key.is_control(U'z')) app.undo_drops_unsaved_edits = false;
  // Ctrl-C reaches the editor as a key (the terminal is raw). In a form, an input or a dialog
  // it backs out as Esc does (a dialog's own C creates or cancels: Ctrl-C is never that
  // answer); only on the editor itself does it ask to quit, as q does.
  if (key.is_control(U'c')) {
    if (!std::holds_alternative<NormalMode>(app.mode) || !std::holds_alternative<NoOverlay>(app.overlay)) {
      // Goes one level deep at most, since Esc is not Ctrl-C.
      handle_editor_key(app, KeyEvent::of(KeyCode::Esc), save);
      return;
    }
    // With the help open, Ctrl-C does more than close it, as a plain key would: it goes on to
    // quit.
    app.help_visible = false;
    quit(app);
    return;
  }
  // The pointers lead into app.mode, and the handler called may replace it, so none is used after
  // its call.
  if (auto* filter = std::get_if<FilterMode>(&app.mode)) {
    handle_filter_key(app, *filter, key, save);
  } else if (auto* edit = std::get_if<EditValueMode>(&app.mode)) {
    handle_edit_value_key(app, *edit, key, save);
  } else if (auto* form = std::get_if<EntryFormMode>(&app.mode)) {
    handle_entry_form_key(app, *form, key, save);
  } else if (auto* confirm = std::get_if<ConfirmDeleteMode>(&app.mode)) {
    handle_confirm_delete_key(app, *confirm, key);
  } else {
    handle_normal_key(app, key, save);
  }
}

// Modes without a text input have no branch here, so a pasted "y" confirms no deletion and answers
// no dialog.
void handle_editor_paste(ConfigEditorApp& app, std::string_view text) {
  // A paste may change text just as a key does, so it also ends the consent to drop edits.
  app.undo_drops_unsaved_edits = false;
  if (auto* filter = std::get_if<FilterMode>(&app.mode)) {
    filter->input.insert(text);
  } else if (auto* edit = std::get_if<EditValueMode>(&app.mode)) {
    edit->input.insert(text);
  } else if (auto* form = std::get_if<EntryFormMode>(&app.mode)) {
    // A paste can arrive before any key has clamped the focus, and a form may have no fields.
    if (form->focus >= form->fields.size()) return;
    FormField& field = form->fields[form->focus];
    // Free text must not get into a Bool or Choice field by paste either.
    if (field.kind.type == FormFieldKind::Type::Text) field.input.insert(text);
  }
}

}  // namespace kiv::editor
