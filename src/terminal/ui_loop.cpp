/*
 * Drives a full-screen UI as a draw, wait, handle cycle between entering and leaving raw mode. The
 * cycle and the control lent to the handler share one `Screen`, so an invalidation made while
 * handling an event takes effect at the next draw. Errors from drawing or reading end the cycle
 * and become the `run` half of the result.
 */
#include "terminal/ui_loop.h"

#include "terminal/event_reader.h"

namespace kiv::terminal {

void UiLoopControl::run_blocking(const std::function<void()>& step) {
  (void)screen_.draw(render_);
  step();
  (void)terminal_.restore_raw_mode();
  // The step may have written over the terminal, so what was drawn before it no longer counts.
  screen_.invalidate();
}

namespace {

Result<void> run_events(Terminal& terminal, const UiRender& render, const UiEventHandler& on_event) {
  Screen screen(terminal);
  EventReader events(terminal);
  UiLoopControl control(terminal, screen, render);
  for (;;) {
    if (auto drawn = screen.draw(render); !drawn) return std::unexpected(drawn.error());
    auto event = events.next();
    if (!event) return std::unexpected(event.error());
    if (std::holds_alternative<ResizeEvent>(*event)) {
      screen.invalidate();
      continue;
    }
    if (on_event(*event, control) == UiStep::Quit) return {};
  }
}

}  // namespace

UiLoopEnd run_ui_loop(Terminal& terminal, const UiRender& render, const UiEventHandler& on_event) {
  auto raw_mode = enter_raw_mode(terminal);
  if (!raw_mode) return UiLoopEnd{std::unexpected(raw_mode.error()), {}};
  UiLoopEnd end{run_events(terminal, render, on_event), {}};
  // Left here rather than by the guard, so that a failure to restore can be reported.
  (void)raw_mode->release();
  end.restore = terminal.leave_raw_mode();
  return end;
}

}  // namespace kiv::terminal
