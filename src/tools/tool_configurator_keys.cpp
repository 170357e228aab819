/*
 * Applies one key press to the `ToolConfiguratorApp`. `handle_configurator_key` routes the key by
 * which panel is open, and the moves and actions change cursors, choices and the status line in
 * place. Toggles and restores report in the status line, while moves that take effect clear it.
 * The loop is stopped by setting `running` to false, after a successful save or a quit; a quit
 * over unsaved choices first opens a question, which `answer_quit_question` settles from the raw
 * key event.
 */
#include "tools/tool_configurator_keys.h"

#include <fmt/format.h>

#include "terminal/unsaved_changes.h"

namespace kiv::tools {

// Upper case is folded by offset, so `Q` (81) becomes 81 - 65 + 97 = 113, `q`; characters outside
// A to Z pass unchanged. A blank gets its own code because the handlers test `Code::Space`, not a
// character.
ConfiguratorKey ConfiguratorKey::from_character(char32_t character) {
  if (character == U' ') return ConfiguratorKey{Code::Space, 0};
  if (character >= U'A' && character <= U'Z') character = character - U'A' + U'a';
  return ConfiguratorKey{Code::Character, character};
}

namespace {

using Code = ConfiguratorKey::Code;

void clear_status(ToolConfiguratorApp& app) { app.status.reset(); }

void set_info(ToolConfiguratorApp& app, std::string text) {
  app.status = Status{std::move(text), StatusLevel::Info};
}

bool is_character(const ConfiguratorKey& key, char32_t character) {
  return key.code == Code::Character && key.character == character;
}

// Esc closes the panel here, whereas in the views it asks to quit. Left, Right, h and l do
// nothing, so the view cannot change behind the open panel.
void handle_agent_panel_key(ToolConfiguratorApp& app, const ConfiguratorKey& key, const SaveToolSelection& save) {
  if (key.code == Code::Up || is_character(key, U'k')) return move_agent(app, -1);
  if (key.code == Code::Down || is_character(key, U'j')) return move_agent(app, 1);
  if (key.code == Code::Space) return toggle_current_agent(app);
  if (key.code == Code::Esc || is_character(key, U'a')) {
    app.agent_panel_open = false;
    return clear_status(app);
  }
  if (is_character(key, U'd')) return restore_defaults(app);
  if (is_character(key, U's')) return save_selection(app, save);
  if (is_character(key, U'q')) return request_quit(app);
  if (is_character(key, U'?')) app.help_visible = true;
}

void handle_view_key(ToolConfiguratorApp& app, const ConfiguratorKey& key, const SaveToolSelection& save) {
  if (key.code == Code::Left || is_character(key, U'h')) return change_view(app, -1);
  if (key.code == Code::Right || is_character(key, U'l')) return change_view(app, 1);
  if (key.code == Code::Up || is_character(key, U'k')) return move_row(app, -1);
  if (key.code == Code::Down || is_character(key, U'j')) return move_row(app, 1);
  if (key.code == Code::Space) return toggle_current_tool(app);
  if (is_character(key, U'a')) {
    app.agent_panel_open = true;
    return clear_status(app);
  }
  if (is_character(key, U'd')) return restore_defaults(app);
  if (is_character(key, U's')) return save_selection(app, save);
  if (key.code == Code::Esc || is_character(key, U'q')) return request_quit(app);
  if (is_character(key, U'?')) app.help_visible = true;
}

}  // namespace

void handle_configurator_key(ToolConfiguratorApp& app, const ConfiguratorKey& key, const SaveToolSelection& save) {
  // The question reads its answers from the keys as typed (`answer_quit_question`).
  if (app.quit_question_open) return;
  // The key that closes the help is used up: q pressed over the help hides it and does not quit.
  if (app.help_visible) {
    app.help_visible = false;
    return;
  }
  if (app.agent_panel_open) return handle_agent_panel_key(app, key, save);
  handle_view_key(app, key, save);
}

void change_view(ToolConfiguratorApp& app, int delta) {
  if (app.model.views.empty()) return;
  std::size_t last = app.model.views.size() - 1;
  std::size_t next = app.view_index;
  if (delta < 0 && next > 0) --next;
  if (delta > 0 && next < last) ++next;
  // At the first or last view the move does not wrap; returning here keeps the row, the scroll
  // offset and the status as they were.
  if (next == app.view_index) return;
  app.view_index = next;
  app.row_index = 0;
  app.table_state = ToolTableState{};
  clear_status(app);
  // Row 0 of a view with sections is a divider, so the clamp has to move the cursor on to a tool
  // row.
  clamp_configurator_cursor(app);
}

void move_row(ToolConfiguratorApp& app, int delta) {
  if (app.view_index >= app.model.views.size()) return;
  std::vector<ViewRow> rows = view_rows(app.model.views[app.view_index]);
  if (rows.empty()) return;
  std::size_t index = app.row_index;
  // Steps over dividers on a local index, so the cursor changes only once a tool row is found.
  // With rows divider, tool, divider, tool, moving down from 1 passes 2 and lands on 3; moving up
  // from 1 meets the divider at 0, then the edge, and stays at 1.
  while (true) {
    if (delta < 0 && index == 0) return;
    if (delta > 0 && index + 1 >= rows.size()) return;
    index = delta < 0 ? index - 1 : index + 1;
    if (rows[index].tool()) break;
  }
  app.row_index = index;
  app.table_state.selected = index;
  clear_status(app);
}

void move_agent(ToolConfiguratorApp& app, int delta) {
  if (app.model.agents.empty()) return;
  if (delta < 0 && app.agent_index > 0) --app.agent_index;
  if (delta > 0 && app.agent_index + 1 < app.model.agents.size()) ++app.agent_index;
  // Pulls an index that was already past the end back to the last agent; the subtraction cannot
  // wrap because an empty list returned above.
  app.agent_index = std::min(app.agent_index, app.model.agents.size() - 1);
  clear_status(app);
}

void toggle_current_tool(ToolConfiguratorApp& app) {
  if (app.view_index >= app.model.views.size()) return;
  std::vector<ViewRow> rows = view_rows(app.model.views[app.view_index]);
  if (app.row_index >= rows.size()) return;
  std::optional<std::size_t> position = rows[app.row_index].tool();
  if (!position || *position >= app.model.tools.size()) return;
  // Views hold positions into this one list, so the change shows wherever the tool is listed.
  ToolChoice& choice = app.model.tools[*position];
  // A refused toggle leaves both `selected` and `touched` alone and only explains why.
  if (is_fixed_tool(choice.definition)) {
    set_info(app, fmt::format("{} stays selected: {}, so every image installs it.", choice.definition.name,
                              FIXED_TOOL_REASON));
    return;
  }
  choice.selected = !choice.selected;
  // Stays set when the tool is toggled back, so a choice can equal the opened one and still count
  // as touched for the save.
  choice.touched = true;
  set_info(app, fmt::format("{} {} in every profession view.", choice.definition.name,
                            choice.selected ? "selected" : "deselected"));
}

void toggle_current_agent(ToolConfiguratorApp& app) {
  if (app.agent_index >= app.model.agents.size()) return;
  AgentChoice& choice = app.model.agents[app.agent_index];
  choice.selected = !choice.selected;
  choice.touched = true;
  set_info(app, fmt::format("{} {}.", choice.definition.name, choice.selected ? "selected" : "deselected"));
}

void restore_defaults(ToolConfiguratorApp& app) {
  // The tools only: the enabled agents are chosen one by one in the agent panel, and each one
  // enabled needs its home on the host before the next run.
  for (ToolChoice& choice : app.model.tools) {
    choice.selected = default_tool_selection(choice.definition);
    // Set even for a tool that already had its default, since the user action covers every tool.
    choice.touched = true;
  }
  set_info(app, "Restored the catalog's recommended tool selection.");
}

void request_quit(ToolConfiguratorApp& app) {
  if (!has_unsaved_choices(app)) {
    app.running = false;
    return;
  }
  // While this is set, `handle_configurator_key` ignores keys, so only `answer_quit_question` can
  // move things on.
  app.quit_question_open = true;
  app.status = Status{std::string(terminal::UNSAVED_CHANGES_QUESTION), StatusLevel::Warning};
}

void answer_quit_question(ToolConfiguratorApp& app, const terminal::KeyEvent& key, const SaveToolSelection& save) {
  const std::optional<terminal::UnsavedChangesAnswer> answer = terminal::unsaved_changes_answer(key);
  if (!answer) return;
  // Closed before the answer is carried out, so after a failed save the configurator takes
  // ordinary keys again with the error still in the status line.
  app.quit_question_open = false;
  switch (*answer) {
    case terminal::UnsavedChangesAnswer::SaveAndQuit: save_selection(app, save); return;
    case terminal::UnsavedChangesAnswer::DiscardAndQuit: app.running = false; return;
    case terminal::UnsavedChangesAnswer::Cancel: clear_status(app); return;
  }
}

void save_selection(ToolConfiguratorApp& app, const SaveToolSelection& save) {
  auto saved = save(app.config_path, app.model, app.minimum_release_age);
  if (!saved) {
    // The choices and `running` stay untouched, so the user can correct the cause and save again.
    app.status = Status{fmt::format("Save failed: {}", saved.error().display()), StatusLevel::Error};
    return;
  }
  // `run_tool_configurator` tells a save from a plain quit by whether this summary is present.
  app.summary = std::move(*saved);
  app.running = false;
}

}  // namespace kiv::tools
