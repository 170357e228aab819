/*
 * Draws frames through a Screen onto a MemoryTerminal and checks both the bytes written and the
 * picture that the terminal's ScreenModel makes of them. The Screen compares each frame with the
 * last one and writes the changes; a new size or invalidate() makes it paint everything again.
 * Tests call clear_output() between draws to see the bytes of a single draw. The last tests check
 * the MemoryTerminal itself: entering and leaving raw mode, and the end of its script.
 */
#include "terminal/screen.h"

#include <gtest/gtest.h>

#include "terminal/ansi.h"
#include "terminal/block.h"
#include "terminal/memory_terminal.h"
#include "terminal/paragraph.h"

namespace kiv::terminal {
namespace {

/// A frame with a counter in a block, as a UI would draw it.
void draw_counter(Frame& frame, int count) {
  // The number is a span of its own, so only its digits are green. With the border in column 0 and
  // "count: " in columns 1 to 7, the first digit lands at column 8 of row 1.
  const Paragraph paragraph = Paragraph({Line({Span("count: "), Span(std::to_string(count), fg(Color::Green))})})
                                  .with_block(Block::bordered().titled(" Counter "));
  paragraph.render(frame.area(), frame.buffer);
}

TEST(Screen, FirstFrameClearsAndShowsEveryCell) {
  MemoryTerminal terminal(Size{20, 3});
  ASSERT_TRUE(terminal.enter_raw_mode());
  Screen screen(terminal);
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 7); }));
  const ScreenModel& shown = terminal.screen();
  EXPECT_EQ(shown.row_text(0), "╭ Counter ─────────╮");
  EXPECT_EQ(shown.row_text(1), "│count: 7          │");
  EXPECT_EQ(shown.cells().cell({8, 1})->style.fg, Color::Green);
  // The frame placed no cursor, so it stays hidden; the alternate screen and bracketed paste come
  // from entering raw mode, not from drawing.
  EXPECT_FALSE(shown.cursor_visible());
  EXPECT_TRUE(shown.alternate_screen());
  EXPECT_TRUE(shown.bracketed_paste());
  EXPECT_EQ(shown.unexpected_bytes(), 0u);
}

TEST(Screen, LaterFramesWriteOnlyTheChangedCells) {
  MemoryTerminal terminal(Size{20, 3});
  Screen screen(terminal);
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 7); }));
  // This drops the recorded bytes only. The model keeps its picture, which is why the row can
  // still be checked at the end.
  terminal.clear_output();
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 8); }));
  // Only the digit at (8, 1) differs, addressed as row 2, column 9. Border and label are not sent
  // again.
  EXPECT_EQ(terminal.output(), "\x1b[2;9H\x1b[0;32m8\x1b[0m");
  EXPECT_EQ(screen.last_write_size(), terminal.output().size());
  terminal.clear_output();
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 8); }));
  EXPECT_EQ(terminal.output(), "");
  EXPECT_EQ(terminal.screen().row_text(1), "│count: 8          │");
}

TEST(Screen, ShowsTheCursorWhereTheFramePlacesIt) {
  MemoryTerminal terminal(Size{10, 2});
  Screen screen(terminal);
  ASSERT_TRUE(screen.draw([](Frame& frame) { frame.set_cursor({3, 1}); }));
  EXPECT_TRUE(terminal.screen().cursor_visible());
  EXPECT_EQ(terminal.screen().cursor(), (Position{3, 1}));
  terminal.clear_output();
  ASSERT_TRUE(screen.draw([](Frame& frame) { frame.set_cursor({3, 1}); }));
  EXPECT_EQ(terminal.output(), "");
  // A cursor position holds for one frame: a frame that sets none hides the cursor again.
  ASSERT_TRUE(screen.draw([](Frame&) {}));
  EXPECT_FALSE(terminal.screen().cursor_visible());
}

TEST(Screen, RepaintsEverythingAtANewSizeOrAfterInvalidate) {
  MemoryTerminal terminal(Size{20, 3});
  Screen screen(terminal);
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 1); }));
  terminal.push_resize(Size{14, 3});
  // The scripted resize has to be consumed by a read before the draw, as a program would learn of
  // it.
  ASSERT_TRUE(terminal.read(std::nullopt));
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 1); }));
  EXPECT_EQ(terminal.screen().row_text(0), "╭ Counter ───╮");
  EXPECT_EQ(terminal.screen().row_text(2), "╰────────────╯");
  terminal.clear_output();
  // The same frame would otherwise write nothing; now the output must begin with a style reset and
  // a screen clear.
  screen.invalidate();
  ASSERT_TRUE(screen.draw([](Frame& frame) { draw_counter(frame, 1); }));
  EXPECT_TRUE(terminal.output().starts_with(std::string(ansi::RESET_STYLE) + std::string(ansi::CLEAR_SCREEN)));
  EXPECT_EQ(terminal.screen().row_text(1), "│count: 1    │");
}

TEST(Screen, ScreenModelMatchesTheFrameAfterManyChanges) {
  MemoryTerminal terminal(Size{30, 6});
  Screen screen(terminal);
  // The texts mix wide characters, a combining accent and a long run of emoji, the cases where
  // columns and characters do not match one to one.
  const std::vector<std::string> texts = {"alpha 漢字 beta", "é\u0301 x", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "plain"};
  // The text of a row repeats every 4 rounds, the start column every 3 and the background every 2,
  // so 12 rounds go through one full cycle of combinations.
  for (std::size_t round = 0; round < 12; ++round) {
    ASSERT_TRUE(screen.draw([&](Frame& frame) {
      for (int y = 0; y < 6; ++y) {
        const std::string& text = texts[(round + static_cast<std::size_t>(y)) % texts.size()];
        frame.buffer.set_string(static_cast<int>(round % 3), y, text,
                                fg(y % 2 == 0 ? Color::Cyan : Color::Reset).with_bg(round % 2 ? Color::Blue : Color::Reset));
      }
    }));
    // Comparing after each round shows the first update that went wrong, since later frames build
    // on what the terminal already shows.
    for (int y = 0; y < 6; ++y) {
      EXPECT_EQ(terminal.screen().row_text(y), screen.last_frame().row_text(y)) << "round " << round << " row " << y;
      for (int x = 0; x < 30; ++x) {
        EXPECT_EQ(terminal.screen().cells().cell({x, y})->style, screen.last_frame().cell({x, y})->style)
            << "round " << round << " cell " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(terminal.screen().unexpected_bytes(), 0u);
}

TEST(MemoryTerminal, LeavingRestoresTheModesItEntered) {
  MemoryTerminal terminal(Size{10, 2});
  ASSERT_TRUE(terminal.enter_raw_mode());
  EXPECT_TRUE(terminal.in_raw_mode());
  ASSERT_TRUE(terminal.leave_raw_mode());
  EXPECT_FALSE(terminal.in_raw_mode());
  EXPECT_FALSE(terminal.screen().alternate_screen());
  EXPECT_FALSE(terminal.screen().bracketed_paste());
  EXPECT_TRUE(terminal.screen().cursor_visible());
  // Leaving a second time must succeed and write nothing, so cleanup code may call it again.
  const std::size_t written = terminal.output().size();
  ASSERT_TRUE(terminal.leave_raw_mode());
  EXPECT_EQ(terminal.output().size(), written);
}

TEST(MemoryTerminal, RawModeGuardLeavesOnEveryPath) {
  MemoryTerminal terminal(Size{10, 2});
  {
    // The inner scope ends the guard's life, and its destructor leaves raw mode without an
    // explicit call.
    auto guard = enter_raw_mode(terminal);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(terminal.in_raw_mode());
  }
  EXPECT_FALSE(terminal.in_raw_mode());
  EXPECT_FALSE(terminal.screen().alternate_screen());
}

TEST(MemoryTerminal, FailsWhenTheScriptIsDone) {
  MemoryTerminal terminal(Size{10, 2});
  terminal.push_input("q");
  EXPECT_EQ(terminal.read(std::nullopt)->bytes, "q");
  // No time-out is given, yet the read fails instead of waiting for ever, so a faulty test ends
  // with an error and does not hang.
  auto end = terminal.read(std::nullopt);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "no more scripted input");
}

}  // namespace
}  // namespace kiv::terminal
