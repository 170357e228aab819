#include "tools/tool_configurator_loop.h"

#include "terminal/event_reader.h"
#include "terminal/screen.h"
#include "tools/tool_configurator_render.h"

namespace kiv::tools {

ConfiguratorKey configurator_key(const terminal::KeyEvent& key) {
  using terminal::KeyCode;
  using Code = ConfiguratorKey::Code;
  switch (key.code) {
    case KeyCode::Char:
      return ConfiguratorKey::from_character(key.character);
    case KeyCode::Left:
      return ConfiguratorKey{Code::Left, 0};
    case KeyCode::Right:
      return ConfiguratorKey{Code::Right, 0};
    case KeyCode::Up:
      return ConfiguratorKey{Code::Up, 0};
    case KeyCode::Down:
      return ConfiguratorKey{Code::Down, 0};
    case KeyCode::Esc:
      return ConfiguratorKey{Code::Esc, 0};
    default:
      return ConfiguratorKey{Code::Other, 0};
  }
}

Result<ConfiguratorOutcome> run_tool_configurator(ToolConfiguratorApp& app, terminal::Terminal& terminal,
                                                  const SaveToolSelection& save) {
  auto raw_mode = terminal::enter_raw_mode(terminal);
  if (!raw_mode) return std::unexpected(raw_mode.error());
  terminal::Screen screen(terminal);
  terminal::EventReader events(terminal);
  while (app.running) {
    clamp_configurator_cursor(app);
    if (auto drawn = screen.draw([&](terminal::Frame& frame) { render_tool_configurator(frame, app); }); !drawn) {
      return std::unexpected(drawn.error());
    }
    auto event = events.next();
    if (!event) return std::unexpected(event.error());
    if (std::holds_alternative<terminal::ResizeEvent>(*event)) screen.invalidate();
    const terminal::KeyEvent* key = std::get_if<terminal::KeyEvent>(&*event);
    if (!key) continue;
    handle_configurator_key(app, configurator_key(*key), save);
  }
  // Left here rather than by the guard, so that a failure to restore is reported; after a
  // save the summary still wins, since the files are already written.
  (void)raw_mode->release();
  if (auto left = terminal.leave_raw_mode(); !left && !app.summary) return std::unexpected(left.error());
  ConfiguratorOutcome outcome;
  if (app.summary) {
    outcome.saved = std::move(app.summary);
    app.summary.reset();
  }
  return outcome;
}

}  // namespace kiv::tools
