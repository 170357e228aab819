/*
 * Runs run_ui_loop against an in-memory terminal whose input is queued before the run. The loop
 * draws a frame, waits for input and hands the event to the handler, until the handler returns
 * Quit or a read fails. Its result has two parts, the outcome of the run and that of restoring the
 * terminal, so that a failed run can still report a good restore. CounterUi supplies the drawing
 * and the handler and keeps a record for the tests to compare.
 */
#include "terminal/ui_loop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminal/ansi.h"
#include "terminal/event_reader.h"
#include "terminal/memory_terminal.h"

namespace kiv::terminal {
namespace {

/// A counter UI: "+" counts up, "q" quits; every key, paste and blocking step is recorded
/// with the screen's first row as the user saw it then.
struct CounterUi {
  MemoryTerminal terminal{Size{20, 3}};
  int count = 0;
  std::vector<Event> events;
  std::vector<std::string> rows_seen;

  // Both callbacks capture `this`, so the object must stay in place while the loop runs.
  UiRender render = [this](Frame& frame) {
    frame.buffer.set_string(0, 0, "count: " + std::to_string(count), Style{}, frame.area().width);
  };
  UiEventHandler on_event = [this](const Event& event, UiLoopControl&) {
    events.push_back(event);
    // The row is recorded before the count changes. It is thus the frame that was on screen when
    // the event came, and "q" is recorded too before it quits.
    rows_seen.push_back(terminal.screen().row_text(0));
    const auto* key = std::get_if<KeyEvent>(&event);
    if (key != nullptr && *key == KeyEvent::of(U'+')) ++count;
    if (key != nullptr && *key == KeyEvent::of(U'q')) return UiStep::Quit;
    return UiStep::Continue;
  };

  UiLoopEnd run() { return run_ui_loop(terminal, render, on_event); }

  /// Whether the terminal is as it was before the loop: cooked, main screen, cursor shown,
  /// bracketed paste off.
  void expect_restored() const {
    EXPECT_FALSE(terminal.in_raw_mode());
    EXPECT_FALSE(terminal.screen().alternate_screen());
    EXPECT_FALSE(terminal.screen().bracketed_paste());
    EXPECT_TRUE(terminal.screen().cursor_visible());
    EXPECT_EQ(terminal.screen().unexpected_bytes(), 0u);
  }
};

TEST(UiLoop, KeysGoInFramesComeOutAndQuitRestoresTheTerminal) {
  CounterUi ui;
  ui.terminal.push_input("+");
  ui.terminal.push_input("+");
  ui.terminal.push_input("q");
  ui.terminal.push_input("+");  // after the quit: never read
  UiLoopEnd end = ui.run();
  ASSERT_TRUE(end.run) << end.run.error().display();
  EXPECT_TRUE(end.restore);
  EXPECT_EQ(ui.events, (std::vector<Event>{KeyEvent::of(U'+'), KeyEvent::of(U'+'), KeyEvent::of(U'q')}));
  // A frame is drawn before every event, showing what the events before it did.
  EXPECT_EQ(ui.rows_seen, (std::vector<std::string>{"count: 0            ", "count: 1            ",
                                                     "count: 2            "}));
  EXPECT_TRUE(ui.terminal.input_left());
  // Nothing may be written before the entering sequence or after the leaving one.
  EXPECT_TRUE(ui.terminal.output().starts_with(ansi::ENTER_FULL_SCREEN));
  EXPECT_TRUE(ui.terminal.output().ends_with(ansi::LEAVE_FULL_SCREEN));
  ui.expect_restored();
}

TEST(UiLoop, AFailedReadEndsTheLoopWithItsErrorAndTheTerminalRestored) {
  CounterUi ui;
  ui.terminal.push_input("+");  // then the script runs out: the read fails
  UiLoopEnd end = ui.run();
  ASSERT_FALSE(end.run);
  EXPECT_EQ(end.run.error().display(), "no more scripted input");
  EXPECT_TRUE(end.restore);
  // The key read before the failure was still handled.
  EXPECT_EQ(ui.count, 1);
  ui.expect_restored();
}

TEST(UiLoop, ARefusedRawModeEndsTheLoopBeforeAnythingIsDrawn) {
  struct RefusingTerminal : MemoryTerminal {
    using MemoryTerminal::MemoryTerminal;
    Result<void> enter_raw_mode() override { return fail("failed to initialize terminal: refused"); }
  };
  RefusingTerminal terminal(Size{20, 3});
  terminal.push_input("q");
  bool drawn = false;
  UiLoopEnd end = run_ui_loop(
      terminal, [&](Frame&) { drawn = true; }, [](const Event&, UiLoopControl&) { return UiStep::Quit; });
  ASSERT_FALSE(end.run);
  EXPECT_EQ(end.run.error().display(), "failed to initialize terminal: refused");
  EXPECT_FALSE(drawn);
  // Raw mode is requested before the first byte is written, so a refusal leaves the screen
  // untouched.
  EXPECT_TRUE(terminal.output().empty());
}

TEST(UiLoop, AResizeRepaintsAtTheNewSizeAndIsNotHandedOn) {
  CounterUi ui;
  ui.terminal.push_input("+");
  ui.terminal.push_resize(Size{12, 2});
  ui.terminal.push_input("q");
  UiLoopEnd end = ui.run();
  ASSERT_TRUE(end.run) << end.run.error().display();
  EXPECT_EQ(ui.events, (std::vector<Event>{KeyEvent::of(U'+'), KeyEvent::of(U'q')}));
  // The last row seen is 12 cells wide instead of 20, so the new frame was drawn before "q" was
  // handed on.
  EXPECT_EQ(ui.rows_seen.back(), "count: 1    ");
}

TEST(UiLoop, APasteInPiecesArrivesWholeAfterTheIdleWait) {
  CounterUi ui;
  ui.terminal.push_input("\x1b[200~one ");
  ui.terminal.push_input("two\x1b[201~");
  ui.terminal.push_input("q");
  UiLoopEnd end = ui.run();
  ASSERT_TRUE(end.run) << end.run.error().display();
  EXPECT_EQ(ui.events, (std::vector<Event>{PasteEvent{"one two"}, KeyEvent::of(U'q')}));
  // The first read ends inside the open paste, so the second one waits with the paste's idle
  // timeout. The handler gets nothing until the end marker has come.
  EXPECT_EQ(ui.terminal.read_timeouts().at(1), EventReader::PASTE_IDLE_TIMEOUT);
}

TEST(UiLoop, ABlockingStepRunsBehindAFrameOfTheStateAndTheTerminalIsPutBackAfterIt) {
  CounterUi ui;
  std::string row_during_step;
  // The start value differs from the expected 0, so a step that did not run would fail the check.
  std::size_t restores_during_step = 99;
  ui.on_event = [&](const Event& event, UiLoopControl& loop) {
    // std::get throws for an event that is not a key; the script below queues just keys.
    if (std::get<KeyEvent>(event) == KeyEvent::of(U'q')) return UiStep::Quit;
    // This is set before run_blocking, which draws a frame of the current state and then calls the
    // step. The step therefore sees 41 on the screen, not 0.
    ui.count = 41;  // the state the step's frame shows
    loop.run_blocking([&] {
      row_during_step = ui.terminal.screen().row_text(0);
      restores_during_step = ui.terminal.raw_mode_restores();
    });
    ui.count = 42;
    // Drops the output written so far, so that what is left begins with the frame drawn after the
    // step.
    ui.terminal.clear_output();
    return UiStep::Continue;
  };
  ui.terminal.push_input("x");
  ui.terminal.push_input("q");
  UiLoopEnd end = ui.run();
  ASSERT_TRUE(end.run) << end.run.error().display();
  EXPECT_EQ(row_during_step, "count: 41           ");
  EXPECT_EQ(restores_during_step, 0u);
  EXPECT_EQ(ui.terminal.raw_mode_restores(), 1u);
  // The frame after the step repaints every cell, as something else may have written.
  EXPECT_TRUE(ui.terminal.output().starts_with(std::string(ansi::RESET_STYLE) + std::string(ansi::CLEAR_SCREEN)))
      << ui.terminal.output();
  ui.expect_restored();
}

}  // namespace
}  // namespace kiv::terminal
