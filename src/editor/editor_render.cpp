#include "editor/editor_render.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "editor/presets.h"
#include "terminal/layout.h"
#include "terminal/list.h"
#include "terminal/overlay.h"
#include "terminal/palette.h"
#include "terminal/paragraph.h"
#include "terminal/text_input.h"
#include "terminal/text_width.h"
#include "terminal/unsaved_changes.h"
#include "util/text.h"

namespace kiv::editor {
namespace {

using terminal::Block;
using terminal::Constraint;
using terminal::Direction;
using terminal::Line;
using terminal::Modifier;
using terminal::Position;
using terminal::Rect;
using terminal::Span;
using terminal::Style;

namespace palette = terminal::palette;
using palette::bold;
using terminal::Alignment;
using terminal::framed_block;

Style origin_style(ValueOrigin origin) {
  switch (origin) {
    case ValueOrigin::Global: return palette::MUTED;
    case ValueOrigin::Local: return palette::ACCENT;
    case ValueOrigin::LocalOverGlobal: return bold(palette::WARNING);
  }
  return palette::TEXT;
}

std::string target_text(const ConfigDocuments& docs) {
  if (docs.target == EditTarget::Global) return fmt::format("Global ({})", docs.global_label);
  return docs.local_exists ? "Local (.kiv/config.toml)" : "Local (.kiv/config.toml, creates on save)";
}

void render_header(const ConfigEditorApp& app, terminal::Buffer& buffer, Rect area) {
  const Block header = framed_block(" KIV Config Editor ", palette::BORDER, Alignment::Center);
  header.render(area, buffer);
  Line line({Span(fmt::format(" Target: {}    View: {}", target_text(app.docs),
                              app.docs.view == EditorView::Raw ? "Raw" : "Merged"))});
  // The marks of unsaved edits come first: a narrow terminal cuts the note, never a mark. The
  // other file's mark stays in sight while the target is switched away from it.
  if (app.docs.target_dirty()) line.spans.emplace_back("  [modified]", bold(palette::WARNING));
  const bool other_global = app.docs.target == EditTarget::Local;
  if (app.docs.dirty(other_global ? EditTarget::Global : EditTarget::Local)) {
    line.spans.emplace_back(other_global ? "  [Global modified]" : "  [Local modified]", bold(palette::WARNING));
  }
  if (!app.in_git_repo) line.spans.emplace_back("    Repo-local: disabled (not in a git repo)", palette::MUTED);
  if (app.in_git_repo && app.overlay_refusal) {
    line.spans.emplace_back(fmt::format("    Repo-local: refused ({})", *app.overlay_refusal), palette::WARNING);
  }
  const Rect inner = header.inner(area);
  if (!inner.empty()) buffer.set_line(inner.x, inner.y, line, inner.width);
}

void render_help(terminal::Buffer& buffer, Rect area) {
  const Block help = framed_block(" Help ", palette::BORDER, Alignment::Center);
  help.render(area, buffer);
  const Rect inner = help.inner(area);
  static constexpr std::array<std::string_view, 22> LINES = {
      "Navigation",
      "  j / Down      Move down",
      "  k / Up        Move up",
      "  Tab           Move focus to main panel",
      "  Shift-Tab     Move focus to sidebar",
      "  Enter         Select / edit / jump to raw in merged view",
      "  /             Filter sections and rows (Enter applies)",
      "  Escape        Back to sidebar / clear filter / cancel edit",
      "",
      "Actions",
      "  a             Add entry (array sections)",
      "  d             Delete entry (array sections)",
      "  Space         Toggle (agents / booleans)",
      "  Ctrl-G        Accept top discovery suggestion (text inputs)",
      "",
      "Global",
      "  Ctrl-S        Save current target",
      "  Ctrl-Z        Undo (restore from backup)",
      "  Ctrl-T        Switch target (Global/Local)",
      "  Ctrl-V        Switch view (Raw/Merged)",
      "  ?             Toggle this help",
      "  q             Quit (prompts if unsaved)",
  };
  for (std::size_t i = 0; i < LINES.size() && static_cast<int>(i) < inner.height; ++i) {
    const std::string_view text = LINES[i];
    const bool heading = text == "Navigation" || text == "Actions" || text == "Global";
    buffer.set_string(inner.x, inner.y + static_cast<int>(i), text, heading ? palette::HEADING : palette::TEXT,
                      inner.width);
  }
}

// Draws `input` over `area`'s first row scrolled so the cursor shows within `visible` columns;
// the cursor's screen position.
Position draw_input(const terminal::TextInputState& input, Rect area, int visible, terminal::Buffer& buffer,
                    Style style) {
  terminal::TextInputState shown = input;
  shown.scroll_to_cursor(std::max(visible, 0));
  (void)terminal::render_text_input(shown, area, buffer, style);
  return Position{area.x + shown.cursor_column() - shown.scroll(), area.y};
}

// What the keys of an entry form do: Enter moves to the next field, and on the last one
// commits the form.
std::string entry_form_hint(const EntryFormMode& form) {
  const bool last = form.focus + 1 >= form.fields.size();
  return last ? "Enter: Confirm  Esc: Cancel  Shift-Tab: Prev" : "Enter/Tab: Next field  Esc: Cancel  Shift-Tab: Prev";
}

void render_entry_form(const EntryFormMode& form, terminal::Frame& frame, Rect area) {
  terminal::Buffer& buffer = frame.buffer;
  const std::string title = form.kind.add ? fmt::format(" Add {} ", capitalize_first(form.section))
                                          : fmt::format(" Edit {} ", capitalize_first(form.section));
  const Block panel = framed_block(title, palette::BORDER);
  panel.render(area, buffer);
  const Rect inner = panel.inner(area);
  const int label_width = static_cast<int>(form.label_width);
  // When the fields do not all fit, the last row (the hint, which the footer repeats) goes to
  // them too, and they scroll so that the focused one shows.
  const std::size_t shown = std::min(form.fields.size(), static_cast<std::size_t>(std::max(inner.height, 0)));
  const std::size_t first = terminal::scroll_offset_for(form.focus, 0, shown, form.fields.size());
  for (std::size_t i = first; i < form.fields.size() && i - first < shown; ++i) {
    const FormField& field = form.fields[i];
    const int y = inner.y + static_cast<int>(i - first);
    const bool focused = i == form.focus;
    std::string label = fmt::format("  {:<{}}:", std::string(field.label), form.label_width);
    buffer.set_string(inner.x, y, label, focused ? bold(palette::LABEL) : palette::MUTED,
                      std::min(inner.width, label_width + 4));
    if (inner.width <= label_width + 5) continue;
    const int value_x = inner.x + label_width + 4;
    const int value_width = inner.width - (label_width + 5);
    const Rect value_area{value_x, y, value_width, 1};
    switch (field.kind.type) {
      case FormFieldKind::Type::Text: {
        const Style style = focused ? palette::INPUT_FOCUSED : palette::INPUT;
        const Position cursor = draw_input(field.input, value_area, value_width - 1, buffer, style);
        if (focused) frame.set_cursor(cursor);
        break;
      }
      case FormFieldKind::Type::Choice: {
        Line line({Span(" ")});
        for (std::size_t o = 0; o < field.kind.options.size(); ++o) {
          if (o > 0) line.spans.emplace_back(" | ", palette::MUTED);
          const std::string_view option = field.kind.options[o];
          const bool chosen = option == field.input.text();
          line.spans.emplace_back(fmt::format(" {} ", option), chosen ? palette::SELECTED_ITEM : palette::MUTED);
        }
        buffer.set_line(value_x, y, line, value_width);
        break;
      }
      case FormFieldKind::Type::Bool: {
        const bool on = field.input.text() == "true";
        buffer.set_line(value_x, y, Line({Span(" "), Span(on ? "[x]" : "[ ]", on ? palette::SUCCESS : palette::MUTED)}),
                        value_width);
        break;
      }
    }
  }
  if (static_cast<int>(form.fields.size()) < inner.height - 1) {
    buffer.set_string(inner.x, inner.y + inner.height - 1, "  " + entry_form_hint(form), palette::MUTED, inner.width);
  }
}

// " Sections ", with the filter that narrows the sidebar (applied, or being typed) after it.
std::string sidebar_title(const ConfigEditorApp& app) {
  std::string_view query = app.filter;
  if (const auto* filter = std::get_if<FilterMode>(&app.mode)) query = filter->input.text();
  query = trim_ascii_whitespace(query);
  if (query.empty()) return " Sections ";
  return fmt::format(" Sections /{} ", query);
}

// Fewest columns a text input keeps for the text it shows: below this the user types blind.
constexpr int MIN_INPUT_COLUMNS = 10;
// The sidebar's width; the main panel and its border take the rest.
constexpr int SIDEBAR_WIDTH = 22;

// `text` wrapped at blanks into rows of `width` columns, each line feed starting a new row,
// at most `max_rows` of them; when it needs more, the last row ends in "..." where the text
// is cut.
std::vector<std::string> wrap_text(std::string_view text, int width, std::size_t max_rows) {
  std::vector<std::string> rows;
  if (max_rows == 0) return rows;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    for (const Line& line :
         terminal::wrap_line(Line(std::string(text.substr(start, end - start))), std::max(width, 1), true)) {
      rows.push_back(line.plain_text());
    }
    start = end + 1;
  }
  if (rows.size() <= max_rows) return rows;
  rows.resize(max_rows);
  std::string& cut = rows.back();
  const int room = std::max(width - 3, 0);
  std::string kept;
  int used = 0;
  terminal::for_each_grapheme(cut, [&](const terminal::Grapheme& grapheme) {
    if (used + grapheme.width > room) return false;
    used += grapheme.width;
    kept += grapheme.symbol;
    return true;
  });
  cut = kept + "...";
  return rows;
}

// The validation dialog shows the loader's whole message, wrapped; it grows over the body,
// and over the header when the body is too short, so that the cause is never cut while the
// screen has rows for it.
void render_validation_dialog(const std::string& message, terminal::Buffer& buffer, Rect body, Rect above_footer) {
  const int width = std::min(60, std::max(body.width - 8, 0));
  const int text_width = std::max(width - 4, 1);
  const std::vector<std::string> all_rows = wrap_text(message, text_width, std::numeric_limits<std::size_t>::max());
  const int wanted = static_cast<int>(all_rows.size()) + 6;
  Rect area = body;
  int height = 7;
  if (wanted > 7) {
    area = wanted <= body.height ? body : above_footer;
    height = std::min(wanted, std::max(area.height, 7));
  }
  // Inside: a blank row, the message, a blank row, the buttons, and a spare row when it fits.
  const int message_rows = std::max(std::min(static_cast<int>(all_rows.size()), height - 6 + (height < wanted)), 1);
  const std::vector<std::string> rows = wrap_text(message, text_width, static_cast<std::size_t>(message_rows));
  const Rect inner = centered_overlay_area(buffer, area, 60, " Validation Error ", palette::ERROR, height);
  std::vector<Line> lines{Line("")};
  for (const std::string& row : rows) lines.push_back(Line({Span("  " + row, palette::ERROR)}));
  lines.emplace_back("");
  lines.push_back(
      Line({Span("[K]", palette::KEY), Span(" Keep  "), Span("[R]", palette::KEY), Span(" Restore backup")}));
  for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < inner.height; ++i) {
    buffer.set_line(inner.x, inner.y + static_cast<int>(i), lines[i], inner.width);
  }
}

// The question names the files a save before quitting writes unless that is the target's
// alone, as the header's marks show.
std::string_view unsaved_changes_question(const ConfigDocuments& docs) {
  if (docs.global_dirty && docs.local_dirty) return "Save Global and Local before quitting?";
  if (docs.target_dirty()) return terminal::SAVE_BEFORE_QUITTING;
  if (docs.global_dirty) return "Save Global before quitting?";
  if (docs.local_dirty) return "Save Local before quitting?";
  return terminal::SAVE_BEFORE_QUITTING;
}

void render_dialog(const ConfigEditorApp& app, terminal::Buffer& buffer, Rect body, Rect above_footer) {
  auto lines = [&](Rect inner, std::vector<Line> shown) {
    for (std::size_t i = 0; i < shown.size() && static_cast<int>(i) < inner.height; ++i) {
      buffer.set_line(inner.x, inner.y + static_cast<int>(i), shown[i], inner.width);
    }
  };
  if (const auto* error = std::get_if<ValidationErrorOverlay>(&app.overlay)) {
    render_validation_dialog(error->message, buffer, body, above_footer);
  } else if (std::holds_alternative<UnsavedChangesOverlay>(app.overlay)) {
    terminal::render_unsaved_changes_dialog(body, buffer, unsaved_changes_question(app.docs));
  } else if (std::holds_alternative<CreateLocalOverlay>(app.overlay)) {
    const Rect inner = centered_overlay_area(buffer, body, 64, " Create repo-local config ", palette::BORDER);
    lines(inner,
          {Line(""), Line("  Create .kiv/config.toml now for this repo?"), Line(""),
           Line({Span("  "), Span("[C]", bold(palette::SUCCESS)), Span(" Create now  "), Span("[L]", palette::KEY),
                 Span(" Later (create on save)  "), Span("[Esc]", bold(palette::ERROR)), Span(" Cancel")})});
  }
}

std::string footer_hint(const ConfigEditorApp& app) {
  if (std::holds_alternative<EditValueMode>(app.mode)) return "Enter: Confirm  Esc: Cancel";
  if (const auto* form = std::get_if<EntryFormMode>(&app.mode)) return entry_form_hint(*form);
  if (std::holds_alternative<ConfirmDeleteMode>(app.mode)) return "y: Delete  Any key: Cancel";
  if (app.focus == EditorFocus::Sidebar) return "^S Save  ^Z Undo  ^T Target  ^V View  Tab Panel  ? Help  q Quit";
  if (app.docs.view == EditorView::Merged)
    return "Enter Jump to raw  ^V Raw view  Tab Sidebar  Esc Back  ? Help  q Quit";
  if (app.selected_section == AGENT_HOMES_SECTION) {
    return "Space Toggle  ^S Save  ^Z Undo  Tab Sidebar  Esc Back  ? Help  q Quit";
  }
  if (SECTIONS.at(app.selected_section).is_array()) {
    return "Enter Edit  a Add  d Delete  ^S Save  ^Z Undo  Tab Sidebar  Esc Back  ? Help  q Quit";
  }
  return "Enter Edit  Space Toggle  ^S Save  ^Z Undo  Tab Sidebar  Esc Back  ? Help  q Quit";
}

// The rows the header and the body keep however long the status is.
constexpr int ROWS_KEPT_ABOVE_STATUS = 3 + 3;
// The status rows beside the validation dialog, which shows the whole message itself.
constexpr std::size_t STATUS_ROWS_BESIDE_DIALOG = 2;

// The rows of the status line on a `screen`: as many as its text needs, as long as the header
// and a few rows of the body keep theirs; beside the validation dialog, a short form of it.
std::vector<std::string> status_rows(const ConfigEditorApp& app, const Status& status, Rect screen) {
  std::size_t room = static_cast<std::size_t>(std::max(screen.height - ROWS_KEPT_ABOVE_STATUS, 1));
  if (std::holds_alternative<ValidationErrorOverlay>(app.overlay)) room = std::min(room, STATUS_ROWS_BESIDE_DIALOG);
  return wrap_text(status.text, screen.width - 1, room);
}

void render_footer(const ConfigEditorApp& app, terminal::Frame& frame, Rect area, Rect screen) {
  terminal::Buffer& buffer = frame.buffer;
  buffer.set_style(area, palette::BAR);
  if (const auto* filter = std::get_if<FilterMode>(&app.mode)) {
    // The query is typed here: it is drawn with its cursor, and the keys after it stay shown.
    constexpr std::string_view prompt = " / Search: ";
    constexpr std::string_view keys = "  Enter: Apply  Esc: Clear";
    const int prompt_width = static_cast<int>(prompt.size());
    buffer.set_string(area.x, area.y, prompt, palette::BAR_TEXT, area.width);
    const int room = area.width - prompt_width - static_cast<int>(keys.size());
    const int input_width = std::clamp(terminal::text_width(filter->input.text()) + 1, 1, std::max(room, 1));
    const Rect input{area.x + prompt_width, area.y, std::max(std::min(input_width, area.width - prompt_width), 0), 1};
    const Position cursor = draw_input(filter->input, input, input.width, buffer, palette::BAR_TEXT);
    frame.set_cursor(cursor);
    buffer.set_string(input.right(), area.y, keys, palette::BAR_TEXT, std::max(area.right() - input.right(), 0));
    return;
  }
  if (app.status) {
    const std::vector<std::string> rows = status_rows(app, *app.status, screen);
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < area.height; ++i) {
      buffer.set_string(area.x, area.y + static_cast<int>(i), " " + rows[i],
                        palette::status_bar_style(app.status->level), area.width);
    }
    return;
  }
  std::string hint = " " + footer_hint(app);
  if (app.suggestion) hint += fmt::format("  Ctrl-G Suggest: {}", *app.suggestion);
  buffer.set_string(area.x, area.y, hint, palette::BAR_TEXT, area.width);
}

// The screen width the open input needs to show MIN_INPUT_COLUMNS of its text; nothing when
// no input is open in the main panel.
std::optional<int> columns_for_open_input(const ConfigEditorApp& app) {
  // The main panel's inside starts after the sidebar and the panel's left border, and ends
  // before its right border.
  constexpr int panel_margin = SIDEBAR_WIDTH + 2;
  if (const auto* edit = std::get_if<EditValueMode>(&app.mode)) {
    // The value cell starts key_width + 5 columns in and keeps one column for the cursor and
    // six for the origin marker (render_fields).
    std::size_t key_width = 0;
    for (std::size_t index = 0; index < SECTION_COUNT; ++index) {
      if (SECTIONS[index].key != edit->section) continue;
      if (const auto* fields = std::get_if<FieldRows>(&app.row_cache[index])) key_width = fields->key_width;
    }
    return panel_margin + static_cast<int>(key_width) + 12 + MIN_INPUT_COLUMNS;
  }
  if (const auto* form = std::get_if<EntryFormMode>(&app.mode)) {
    // The form's own border, then the labels (label_width + 4) and one column before the
    // value, which keeps one column for the cursor (render_entry_form).
    return panel_margin + 2 + static_cast<int>(form->label_width) + 6 + MIN_INPUT_COLUMNS;
  }
  return std::nullopt;
}

// The row of `fields` that the value input edits, when it is open in this section.
std::optional<std::size_t> edited_row(const ConfigEditorApp& app, const FieldRows& fields) {
  const auto* edit = std::get_if<EditValueMode>(&app.mode);
  if (edit == nullptr || edit->section != SECTIONS.at(app.selected_section).key) return std::nullopt;
  for (std::size_t i = 0; i < fields.rows.size(); ++i) {
    if (fields.rows[i].key == edit->key) return i;
  }
  return std::nullopt;
}

// Moves the main panel's scroll so that `focus_row` lies within `height` rows of `count`;
// the first row to draw.
std::size_t scroll_main_panel(ConfigEditorApp& app, std::size_t focus_row, std::size_t count, int height) {
  app.row_offset =
      terminal::scroll_offset_for(focus_row, app.row_offset, static_cast<std::size_t>(std::max(height, 0)), count);
  return app.row_offset;
}

// Calls `draw(index, y)` for each of `count` rows that fits in `area` from row `first` on.
template <typename DrawRow>
void for_each_shown_row(Rect area, std::size_t first, std::size_t count, DrawRow draw) {
  for (std::size_t i = first; i < count && static_cast<int>(i - first) < area.height; ++i) {
    draw(i, area.y + static_cast<int>(i - first));
  }
}

void render_fields(ConfigEditorApp& app, terminal::Frame& frame, Rect area, const FieldRows& fields) {
  terminal::Buffer& buffer = frame.buffer;
  if (fields.rows.empty()) {
    buffer.set_string(area.x, area.y, "  (no fields)", palette::MUTED, area.width);
    return;
  }
  const std::optional<std::size_t> edited = edited_row(app, fields);
  const std::size_t first = scroll_main_panel(app, edited.value_or(app.selected_row), fields.rows.size(), area.height);
  const int key_width = static_cast<int>(fields.key_width);
  const int value_width = std::max(area.width - (key_width + 2) - 3 - 6, 1);
  const bool main_focus = app.focus == EditorFocus::Main;
  for_each_shown_row(area, first, fields.rows.size(), [&](std::size_t i, int y) {
    const FieldRow& row = fields.rows[i];
    int x = area.x;
    const int right = area.right();
    auto cell = [&](std::string text, Style style, int width) {
      if (x < right) buffer.set_string(x, y, text, style, std::min(width, right - x));
      x += width;
    };
    cell(fmt::format("  {:<{}}", row.key, fields.key_width), row.known ? palette::LABEL : palette::MUTED,
         key_width + 2);
    cell(" = ", palette::TEXT, 3);
    cell(row.value_text, row.is_set ? palette::TEXT : palette::MUTED.with(Modifier::Italic), value_width);
    if (row.origin) cell(std::string(origin_marker(*row.origin)), origin_style(*row.origin), 6);
    if (main_focus && i == app.selected_row) buffer.set_style(Rect{area.x, y, area.width, 1}, palette::SELECTED_ROW);
  });
  if (!edited || *edited < first || static_cast<int>(*edited - first) >= area.height) return;
  const auto& edit = std::get<EditValueMode>(app.mode);
  const int width = std::max(area.width - (key_width + 11), 0);
  const Rect input{area.x + key_width + 5, area.y + static_cast<int>(*edited - first), width, 1};
  const Position cursor =
      draw_input(edit.input, input, std::max(area.width - (key_width + 12), 0), buffer, palette::INPUT_FOCUSED);
  frame.set_cursor(cursor);
}

}  // namespace

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::string result(text);
  if (result[0] >= 'a' && result[0] <= 'z') {
    result[0] = static_cast<char>(result[0] - 'a' + 'A');
  } else if (result.starts_with("\xC3\x9F")) {
    result.replace(0, 2, "SS");  // the sharp s has no single capital
  }
  return result;
}

Rect centered_overlay_area(terminal::Buffer& buffer, Rect area, int width, std::string_view title, Style border,
                           int height) {
  // Cleared and framed where it meets the screen; the inside keeps the box's full size.
  return terminal::draw_overlay(terminal::dialog_box(area, width, height),
                                framed_block(std::string(title), border, Alignment::Center), buffer);
}

Line sidebar_line(const ConfigEditorApp& app, std::size_t index) {
  const SectionSpec& section = SECTIONS.at(index);
  std::string count;
  if (index == AGENT_HOMES_SECTION) {
    count = fmt::format(" ({}/{})", std::count(app.agent_home_checked.begin(), app.agent_home_checked.end(), true),
                        AGENT_PRESET_COUNT);
  } else if (const auto* entries = std::get_if<EntryRows>(&app.row_cache.at(index))) {
    count = fmt::format(" ({})", entries->rows.size());
  }
  Style style = palette::TEXT;
  if (index == app.selected_section) {
    style = app.focus == EditorFocus::Sidebar ? palette::SELECTED_ITEM : palette::HEADING;
  }
  return Line({Span(fmt::format("  {}{}", section.title, count), style)});
}

void render_main_panel(ConfigEditorApp& app, terminal::Frame& frame, Rect area) {
  terminal::Buffer& buffer = frame.buffer;
  if (area.empty()) return;
  auto text_lines = [&](std::initializer_list<std::string_view> lines) {
    int y = area.y;
    for (std::string_view text : lines) {
      if (y >= area.bottom()) break;
      buffer.set_string(area.x, y++, text, palette::MUTED, area.width);
    }
  };
  if (app.docs.target == EditTarget::Local && !app.docs.local_exists && app.docs.view == EditorView::Raw) {
    // The draft's rows stay shown under the note: every key that edits one edits what is seen.
    text_lines({"  Draft: Ctrl-S creates .kiv/config.toml"});
    area.y += 1;
    area.height -= 1;
    if (area.empty()) return;
  }
  const bool main_focus = app.focus == EditorFocus::Main;
  if (app.selected_section == AGENT_HOMES_SECTION) {
    const std::vector<std::size_t> presets = visible_agent_presets(app);
    const std::size_t first = scroll_main_panel(app, app.selected_row, presets.size(), area.height);
    for_each_shown_row(area, first, presets.size(), [&](std::size_t row, int y) {
      const std::size_t p = presets[row];
      const AgentHomePreset& preset = AGENT_HOME_PRESETS[p];
      std::vector<std::string> hosts;
      for (const PresetMount& mount : preset.mounts) hosts.emplace_back(mount.host);
      const PresetPresence& presence = app.preset_presence[p];
      Style presence_style = palette::WARNING;
      if (presence.type == PresetPresence::Type::Exists) presence_style = palette::SUCCESS;
      if (presence.type == PresetPresence::Type::Partial) presence_style = palette::ACCENT;
      const bool checked = app.agent_home_checked[p];
      std::string joined;
      for (std::size_t h = 0; h < hosts.size(); ++h) joined += (h > 0 ? ", " : "") + hosts[h];
      Line line({Span("  "), Span(checked ? "[x]" : "[ ]", checked ? palette::SUCCESS : palette::MUTED),
                 Span(fmt::format(" {:<10} {}", std::string(preset.name), joined)),
                 Span(fmt::format("  [{}]", format_preset_presence(presence)), presence_style)});
      buffer.set_line(area.x, y, line, area.width);
      if (main_focus && row == app.selected_row)
        buffer.set_style(Rect{area.x, y, area.width, 1}, palette::SELECTED_ROW);
    });
    return;
  }
  const SectionRows rows = section_rows(app, app.selected_section);
  if (const auto* entries = std::get_if<EntryRows>(&rows)) {
    if (entries->rows.empty()) {
      text_lines({"  (no entries)", "", "  Press 'a' to add"});
      return;
    }
    const std::size_t first = scroll_main_panel(app, app.selected_row, entries->rows.size(), area.height);
    for_each_shown_row(area, first, entries->rows.size(), [&](std::size_t i, int y) {
      const EntryRow& row = entries->rows[i];
      Line line({Span(fmt::format("  {}. {}", i + 1, row.label))});
      if (row.layer) {
        const ValueOrigin origin = *row.layer == EditTarget::Global ? ValueOrigin::Global : ValueOrigin::Local;
        line.spans.emplace_back(fmt::format("  {}", origin_marker(origin)), origin_style(origin));
      }
      buffer.set_line(area.x, y, line, area.width);
      if (main_focus && i == app.selected_row) buffer.set_style(Rect{area.x, y, area.width, 1}, palette::SELECTED_ROW);
    });
    return;
  }
  if (const auto* fields = std::get_if<FieldRows>(&rows)) render_fields(app, frame, area, *fields);
}

void render_config_editor(ConfigEditorApp& app, terminal::Frame& frame) {
  terminal::Buffer& buffer = frame.buffer;
  const Rect screen = frame.area();
  if (const std::optional<int> needed = columns_for_open_input(app); needed && screen.width < *needed) {
    // A layout in which the text being typed cannot be seen would take keys blind.
    buffer.set_string(screen.x, screen.y, fmt::format("Input needs {} columns (window: {})", *needed, screen.width),
                      palette::WARNING, screen.width);
    return;
  }
  const bool filter_open = std::holds_alternative<FilterMode>(app.mode);
  const int footer_height =
      app.status && !filter_open ? static_cast<int>(status_rows(app, *app.status, screen).size()) : 1;
  const auto rows = terminal::split(screen, Direction::Vertical,
                                    {Constraint::length(3), Constraint::min(1), Constraint::length(footer_height)});
  render_header(app, buffer, rows[0]);
  const Rect body = rows[1];
  if (app.help_visible) {
    render_help(buffer, body);
  } else {
    const auto columns =
        terminal::split(body, Direction::Horizontal, {Constraint::length(SIDEBAR_WIDTH), Constraint::min(1)});
    const bool sidebar_focus = app.focus == EditorFocus::Sidebar;
    const Block sidebar = framed_block(sidebar_title(app), sidebar_focus ? palette::BORDER : palette::BORDER_MUTED);
    sidebar.render(columns[0], buffer);
    const Rect list = sidebar.inner(columns[0]);
    int y = list.y;
    for (std::size_t index : visible_sections(app)) {
      if (y >= list.bottom()) break;
      buffer.set_line(list.x, y++, sidebar_line(app, index), list.width);
    }
    const SectionSpec& section = SECTIONS.at(app.selected_section);
    const Block main =
        framed_block(fmt::format(" {} ", section.title), sidebar_focus ? palette::BORDER_MUTED : palette::BORDER);
    main.render(columns[1], buffer);
    const Rect inner = main.inner(columns[1]);
    const auto* form = std::get_if<EntryFormMode>(&app.mode);
    if (form != nullptr && form->section == section.key) {
      const auto parts =
          terminal::split(inner, Direction::Vertical,
                          {Constraint::min(1), Constraint::length(static_cast<int>(form->fields.size()) + 5)});
      render_main_panel(app, frame, parts[0]);
      render_entry_form(*form, frame, parts[1]);
    } else {
      render_main_panel(app, frame, inner);
    }
  }
  render_dialog(app, buffer, body, Rect{screen.x, screen.y, screen.width, rows[2].y - screen.y});
  render_footer(app, frame, rows[2], screen);
}

}  // namespace kiv::editor
