#include "terminal/text_input.h"

#include <gtest/gtest.h>

namespace kiv::terminal {
namespace {

TEST(TextInput, EditsAtTheCursorByCharacter) {
  TextInputState input("héllo");
  EXPECT_EQ(input.cursor(), input.text().size());
  input.move_left();
  input.move_left();
  input.move_left();
  input.move_left();
  EXPECT_EQ(input.cursor(), 1u);  // before the two-byte é
  EXPECT_TRUE(input.delete_forward());
  EXPECT_EQ(input.text(), "hllo");
  input.insert("漢");
  EXPECT_EQ(input.cursor_column(), 3);
  EXPECT_TRUE(input.backspace());
  EXPECT_EQ(input.text(), "hllo");
  input.move_home();
  EXPECT_FALSE(input.backspace());
  input.move_end();
  EXPECT_FALSE(input.delete_forward());
}

TEST(TextInput, KeepsCombiningMarksWithTheirBase) {
  TextInputState input("ae\u0301");
  input.move_left();
  EXPECT_EQ(input.cursor(), 1u);
  input.move_end();
  EXPECT_TRUE(input.backspace());
  EXPECT_EQ(input.text(), "a");
}

TEST(TextInput, HoldsOneLineOfPrintableText) {
  TextInputState input;
  input.insert("a\r\nb\tc\x1b[2J\x07");
  EXPECT_EQ(input.text(), "a b c[2J");
}

TEST(TextInput, HandlesEditingKeysAndLeavesOthers) {
  TextInputState input("ab");
  EXPECT_TRUE(input.handle_key(KeyEvent::of(KeyCode::Home)));
  EXPECT_TRUE(input.handle_key(KeyEvent::of(U'x')));
  EXPECT_TRUE(input.handle_key(KeyEvent::of(KeyCode::Right)));
  EXPECT_TRUE(input.handle_key(KeyEvent::of(KeyCode::Backspace)));
  EXPECT_EQ(input.text(), "xb");
  EXPECT_FALSE(input.handle_key(KeyEvent::of(U's', KeyModifier::Control)));
  EXPECT_FALSE(input.handle_key(KeyEvent::of(KeyCode::Enter)));
  EXPECT_EQ(input.text(), "xb");
}

TEST(TextInput, ScrollsHorizontallyToKeepTheCursorVisible) {
  TextInputState input("abcdefghij");
  input.scroll_to_cursor(4);
  EXPECT_EQ(input.scroll(), 7);  // the cursor after "j" sits in the fourth visible column
  Buffer buffer(Rect{0, 0, 6, 1});
  const Position cursor = render_text_input(input, Rect{1, 0, 4, 1}, buffer, fg(Color::White).with_bg(Color::DarkGray));
  EXPECT_EQ(buffer.row_text(0), " hij  ");
  EXPECT_EQ(cursor, (Position{4, 0}));
  EXPECT_EQ(buffer.cell({4, 0})->style, (CellStyle{Color::White, Color::DarkGray, Modifier::None}));
  EXPECT_EQ(buffer.cell({5, 0})->style, CellStyle{});
  input.move_home();
  input.scroll_to_cursor(4);
  EXPECT_EQ(input.scroll(), 0);
}

TEST(TextInput, BlanksItsRowBeforeDrawingItsText) {
  Buffer buffer(Rect{0, 0, 12, 1});
  buffer.set_string(0, 0, "[old value]!", fg(Color::Yellow));
  const Position cursor = render_text_input(TextInputState("ab"), Rect{1, 0, 10, 1}, buffer, fg(Color::White));
  EXPECT_EQ(buffer.row_text(0), "[ab        !");
  EXPECT_EQ(cursor, (Position{3, 0}));
  EXPECT_EQ(buffer.cell({5, 0})->style, (CellStyle{Color::White, Color::Reset, Modifier::None}));
}

TEST(TextInput, ShowsAWideCharacterCutByTheLeftEdgeAsABlank) {
  TextInputState input("漢字x");
  input.scroll_to_cursor(3);
  EXPECT_EQ(input.scroll(), 3);
  Buffer buffer(Rect{0, 0, 3, 1});
  render_text_input(input, buffer.area(), buffer, {});
  EXPECT_EQ(buffer.row_text(0), " x ");
}

}  // namespace
}  // namespace kiv::terminal
