/*
 * Builds the editor's state, then runs it in the terminal's event loop. boot_config_editor loads
 * the documents into a ConfigEditorApp, which run_config_editor shares between drawing and input.
 * Each drawing first brings the cached rows and the suggestion up to date; each key or paste
 * changes the app, whose `running` flag then decides whether the loop goes on.
 */
#include "editor/editor_loop.h"

#include <fmt/format.h>

#include "config/load.h"
#include "editor/editor_keys.h"
#include "editor/editor_render.h"
#include "editor/editor_rows.h"
#include "editor/presets.h"
#include "editor/suggestions.h"
#include "terminal/ui_loop.h"
#include "util/display_text.h"
#include "util/output.h"

namespace kiv::editor {

// Trouble with the repository overlay becomes a warning; an error is returned only when the
// documents cannot be loaded.
Result<ConfigEditorApp> boot_config_editor(const std::filesystem::path& global_path, const RepoLocalConfig& local) {
  std::optional<std::string> refusal = overlay_refusal(local);
  std::optional<ConfigFile> overlay;
  if (local.in_repository && !refusal) overlay = overlay_config_file(local);
  auto docs = load_config_documents(global_path, overlay);
  if (!docs && overlay) {
    // A link planted since the overlay was looked at: the overlay is refused, the global file
    // is still the user's to edit.
    refusal = overlay_refusal(local);
    // Without a refusal now, the overlay is not to blame in that way, and the first error is
    // returned.
    if (refusal) docs = load_config_documents(global_path, std::nullopt);
  }
  if (!docs) return std::unexpected(docs.error());
  ConfigEditorApp app;
  app.docs = std::move(*docs);
  if (global_path != default_config_path()) app.docs.global_label = escaped_path(global_path);
  app.in_git_repo = local.in_repository;
  if (refusal) {
    set_status(app,
               fmt::format("The repository overlay {} is refused: {}. Only the global configuration is edited.",
                           escaped_path(local.path), *refusal),
               StatusLevel::Warning);
    // Moved only after the message above has used it; switch_target reads it to keep the target on
    // Global.
    app.overlay_refusal = std::move(refusal);
  }
  for (std::size_t p = 0; p < AGENT_PRESET_COUNT; ++p) {
    app.preset_presence[p] = probe_agent_home_presence(AGENT_HOME_PRESETS[p]);
  }
  return app;
}

void prepare_editor_turn(ConfigEditorApp& app) {
  refresh_section_cache(app);
  // Cleared first, so no suggestion outlives the input it was made for.
  app.suggestion.reset();
  const auto* edit = std::get_if<EditValueMode>(&app.mode);
  const auto* form = std::get_if<EntryFormMode>(&app.mode);
  if (edit == nullptr && form == nullptr) return;
  // Both lists are gathered when first needed and kept in app for later turns.
  if (!app.path_executables) app.path_executables = list_path_executables();
  if (!app.host_paths) app.host_paths = discover_host_paths();
  if (edit != nullptr) {
    app.suggestion = suggest_for_field(edit->key, edit->input.text(), app.path_executables, app.host_paths);
  } else if (form->focus < form->fields.size() && form->fields[form->focus].kind.type == FormFieldKind::Type::Text) {
    const FormField& field = form->fields[form->focus];
    app.suggestion = suggest_for_field(field.key, field.input.text(), app.path_executables, app.host_paths);
  }
}

Result<void> run_config_editor(ConfigEditorApp& app, terminal::Terminal& terminal, const SaveConfigTarget& save) {
  const terminal::UiRender render = [&](terminal::Frame& frame) {
    // Has to come before drawing, because key handlers only invalidate the section cache.
    prepare_editor_turn(app);
    render_config_editor(app, frame);
  };
  auto on_event = [&](const terminal::Event& event, terminal::UiLoopControl& loop) {
    // The callback refers to `loop`, which belongs to this event, so it is taken away again once
    // the handlers are done.
    app.run_blocking_step = [&](const std::function<void()>& step) { loop.run_blocking(step); };
    if (const auto* key = std::get_if<terminal::KeyEvent>(&event)) handle_editor_key(app, *key, save);
    if (const auto* paste = std::get_if<terminal::PasteEvent>(&event)) handle_editor_paste(app, paste->text);
    app.run_blocking_step = nullptr;
    return app.running ? terminal::UiStep::Continue : terminal::UiStep::Quit;
  };
  terminal::UiLoopEnd end = terminal::run_ui_loop(terminal, render, on_event);
  // A failed restore is only a warning; the result returned is that of the run itself.
  if (!end.restore) {
    (void)write_stderr(fmt::format("warning: failed to restore the terminal: {}\n", end.restore.error().display()));
  }
  return end.run;
}

}  // namespace kiv::editor
