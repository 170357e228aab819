/*
 * Draws text and styles into small cell buffers and checks the rows and cells that result, then
 * checks the difference list between two buffers. Buffer::diff names the cells that changed and
 * ansi::encode_updates turns that list into terminal bytes. Some tests feed those bytes to a
 * ScreenModel, so the picture a terminal would show can be compared with the buffer it came from.
 */
#include "terminal/buffer.h"

#include <gtest/gtest.h>

#include "terminal/ansi.h"
#include "terminal/memory_terminal.h"

namespace kiv::terminal {
namespace {

TEST(Buffer, DrawsTextClippedToTheAreaAndTheMaximumWidth) {
  Buffer buffer(Rect{0, 0, 6, 2});
  // The result is the column after the last one drawn, not a count: five letters fit from column 1
  // on, which gives 6.
  EXPECT_EQ(buffer.set_string(1, 0, "abcdefgh", fg(Color::Red)), 6);
  EXPECT_EQ(buffer.set_string(0, 1, "abcdef", {}, 3), 3);
  EXPECT_EQ(buffer.row_texts(), (std::vector<std::string>{" abcde", "abc   "}));
  EXPECT_EQ(buffer.cell({1, 0})->style.fg, Color::Red);
  EXPECT_EQ(buffer.cell({0, 0})->style.fg, Color::Reset);
  // Nothing is drawn on a row outside the area, so the start column comes back unchanged.
  EXPECT_EQ(buffer.set_string(0, 5, "outside", {}), 0);
  EXPECT_EQ(buffer.cell({6, 0}), nullptr);
}

TEST(Buffer, KeepsWideCharactersWhole) {
  Buffer buffer(Rect{0, 0, 5, 1});
  // The third wide character would need columns 4 and 5: it is left out, not cut in half.
  EXPECT_EQ(buffer.set_string(0, 0, "漢字漢", {}), 4);
  EXPECT_EQ(buffer.row_text(0), "漢字 ");
  EXPECT_TRUE(buffer.cell({1, 0})->is_continuation());
  // Writing over the right half of a wide character blanks its left half.
  buffer.set_string(1, 0, "x", {});
  EXPECT_EQ(buffer.row_text(0), " x字 ");
  // Writing over the left half blanks the right half.
  buffer.set_string(2, 0, "y", {});
  EXPECT_EQ(buffer.row_text(0), " xy  ");
}

TEST(Buffer, NeverStoresControlCharacters) {
  Buffer buffer(Rect{0, 0, 14, 1});
  buffer.set_string(0, 0, "a\x1b]0;owned\x07\r\n\u202e", {});
  // Ten cells hold the a, one replacement and eight printable characters. Four more characters
  // follow, yet only three replacements appear, so one of them takes up no cell and the last
  // column stays blank.
  EXPECT_EQ(buffer.row_text(0), "a\uFFFD]0;owned\uFFFD\uFFFD\uFFFD ");
  const std::string out = ansi::encode_updates(Buffer::diff(Buffer(Rect{0, 0, 14, 1}), buffer));
  ScreenModel screen(Size{14, 1});
  screen.apply(out);
  EXPECT_EQ(screen.unexpected_bytes(), 0u);
  EXPECT_EQ(screen.row_text(0), buffer.row_text(0));
}

TEST(Buffer, PatchesStylesOverWhatIsDrawn) {
  Buffer buffer(Rect{0, 0, 3, 1});
  buffer.set_string(0, 0, "abc", fg(Color::Yellow).with(Modifier::Bold));
  buffer.set_style(Rect{0, 0, 2, 1}, fg(Color::Black).with_bg(Color::White));
  // The patch names only the two colours, so Bold survives it. Column 2 lies outside the
  // two-column rectangle and keeps its old style.
  EXPECT_EQ(buffer.cell({0, 0})->style, (CellStyle{Color::Black, Color::White, Modifier::Bold}));
  EXPECT_EQ(buffer.cell({2, 0})->style, (CellStyle{Color::Yellow, Color::Reset, Modifier::Bold}));
  buffer.set_style(Rect{0, 0, 3, 1}, Style{}.without(Modifier::Bold));
  EXPECT_EQ(buffer.cell({2, 0})->style.modifiers, Modifier::None);
}

TEST(Buffer, ClearResetsSymbolsAndStylesAndMendsCutWideCharacters) {
  Buffer buffer(Rect{0, 0, 6, 2});
  buffer.set_string(0, 0, "漢字漢", bg(Color::Blue));
  buffer.clear(Rect{1, 0, 3, 1});
  // The first wide character lost its right half to the clear: it is blanked whole.
  EXPECT_EQ(buffer.row_text(0), "    漢");
  EXPECT_EQ(buffer.cell({2, 0})->style, CellStyle{});
  // Column 0 lost its symbol but lies outside the cleared columns 1 to 3, so its background stays.
  EXPECT_EQ(buffer.cell({0, 0})->style.bg, Color::Blue);
}

TEST(BufferDiff, ListsOnlyChangedCells) {
  Buffer before(Rect{0, 0, 10, 3});
  Buffer after(Rect{0, 0, 10, 3});
  before.set_string(0, 0, "hello", {});
  after.set_string(0, 0, "hallo", {});
  after.set_string(9, 2, "!", fg(Color::Green));
  const auto updates = Buffer::diff(before, after);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].position, (Position{1, 0}));
  EXPECT_EQ(updates[0].cell->symbol, "a");
  EXPECT_EQ(updates[1].position, (Position{9, 2}));
  // Cursor addresses are row first and count from 1, so position (1, 0) becomes 1;2 and (9, 2)
  // becomes 3;10. The plain "a" needs no style sequence.
  EXPECT_EQ(ansi::encode_updates(updates), "\x1b[1;2Ha\x1b[3;10H\x1b[0;32m!\x1b[0m");
  EXPECT_TRUE(Buffer::diff(after, after).empty());
  EXPECT_EQ(ansi::encode_updates({}), "");
}

TEST(BufferDiff, WritesNeighboursWithoutCursorMovesAndStylesOnlyWhereTheyChange) {
  Buffer before(Rect{0, 0, 8, 1});
  Buffer after(Rect{0, 0, 8, 1});
  after.set_string(2, 0, "ab", fg(Color::Cyan));
  after.set_string(4, 0, "cd", fg(Color::Cyan).with(Modifier::Bold));
  EXPECT_EQ(ansi::encode_updates(Buffer::diff(before, after)), "\x1b[1;3H\x1b[0;36mab\x1b[0;1;36mcd\x1b[0m");
}

TEST(BufferDiff, HandlesWideCharactersReplacingNarrowOnes) {
  Buffer before(Rect{0, 0, 4, 1});
  Buffer after(Rect{0, 0, 4, 1});
  before.set_string(0, 0, "漢ab", {});
  // The wide character moves from columns 0 and 1 to columns 1 and 2, so its old and new halves
  // overlap.
  after.set_string(0, 0, "x漢b", {});
  ScreenModel screen(Size{4, 1});
  screen.apply(ansi::encode_updates(Buffer::diff(Buffer(Rect{0, 0, 4, 1}), before)));
  EXPECT_EQ(screen.row_text(0), "漢ab");
  screen.apply(ansi::encode_updates(Buffer::diff(before, after)));
  EXPECT_EQ(screen.row_text(0), "x漢b");
  EXPECT_EQ(screen.unexpected_bytes(), 0u);
}

TEST(BufferDiff, ListsEveryCellWhenTheAreasDiffer) {
  Buffer before(Rect{0, 0, 2, 1});
  Buffer after(Rect{0, 0, 3, 2});
  // All 3 x 2 cells of the new buffer are listed, although they are blank in both.
  EXPECT_EQ(Buffer::diff(before, after).size(), 6u);
}

}  // namespace
}  // namespace kiv::terminal
