#include "tools/tool_configurator_loop.h"

#include "terminal/ui_loop.h"
#include "tools/tool_configurator_render.h"

namespace kiv::tools {

ConfiguratorKey configurator_key(const terminal::KeyEvent& key) {
  using terminal::KeyCode;
  using Code = ConfiguratorKey::Code;
  // The terminal is raw, so Ctrl-C comes as a key: it quits as q does.
  if (key.is_control(U'c')) return ConfiguratorKey::from_character(U'q');
  switch (key.code) {
    case KeyCode::Char: return ConfiguratorKey::from_character(key.character);
    case KeyCode::Left: return ConfiguratorKey{Code::Left, 0};
    case KeyCode::Right: return ConfiguratorKey{Code::Right, 0};
    case KeyCode::Up: return ConfiguratorKey{Code::Up, 0};
    case KeyCode::Down: return ConfiguratorKey{Code::Down, 0};
    case KeyCode::Esc: return ConfiguratorKey{Code::Esc, 0};
    default: return ConfiguratorKey{Code::Other, 0};
  }
}

Result<ConfiguratorOutcome> run_tool_configurator(ToolConfiguratorApp& app, terminal::Terminal& terminal,
                                                  const SaveToolSelection& save) {
  const terminal::UiRender render = [&](terminal::Frame& frame) {
    clamp_configurator_cursor(app);
    render_tool_configurator(frame, app);
  };
  auto on_event = [&](const terminal::Event& event, terminal::UiLoopControl&) {
    // A paste is no keys here: nothing in the configurator takes text.
    if (const auto* key = std::get_if<terminal::KeyEvent>(&event)) {
      // The question reads the key as typed: Ctrl-C, which quits elsewhere, cancels it.
      if (app.quit_question_open) {
        answer_quit_question(app, *key, save);
      } else {
        handle_configurator_key(app, configurator_key(*key), save);
      }
    }
    return app.running ? terminal::UiStep::Continue : terminal::UiStep::Quit;
  };
  terminal::UiLoopEnd end = terminal::run_ui_loop(terminal, render, on_event);
  if (!end.run) return std::unexpected(end.run.error());
  // After a save the summary wins over a failure to restore the terminal, since the files
  // are already written.
  if (!end.restore && !app.summary) return std::unexpected(end.restore.error());
  ConfiguratorOutcome outcome;
  if (app.summary) {
    outcome.saved = std::move(app.summary);
    app.summary.reset();
  }
  return outcome;
}

}  // namespace kiv::tools
