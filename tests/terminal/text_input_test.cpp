/*
 * Exercises a one-line text editor whose cursor is a byte offset into UTF-8 text, while moves and
 * deletions go by whole characters. The editing methods are called directly at first and then
 * through handle_key, whose result says whether the key was taken. For drawing, scroll_to_cursor
 * stores the first visible column for a given width, and render_text_input uses it to draw the row
 * and return the cursor's place in the buffer. Text that may be wider than its row therefore needs
 * the scroll call first.
 */
#include "terminal/text_input.h"

#include <gtest/gtest.h>

namespace kiv::terminal {
namespace {

TEST(TextInput, EditsAtTheCursorByCharacter) {
  TextInputState input("héllo");
  EXPECT_EQ(input.cursor(), input.text().size());
  // The cursor starts at byte 6 and stops at 5, 4, 3 and 1: the last move steps over both bytes of
  // é.
  input.move_left();
  input.move_left();
  input.move_left();
  input.move_left();
  EXPECT_EQ(input.cursor(), 1u);  // before the two-byte é
  EXPECT_TRUE(input.delete_forward());
  EXPECT_EQ(input.text(), "hllo");
  input.insert("漢");
  // The column counts cells, not bytes: "h" takes one and "漢" two, which gives 3, while the byte
  // cursor stands at 4.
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
  // One step left crosses the accent and its "e" together, from byte 4 to byte 1, so the cursor
  // cannot land between them.
  input.move_left();
  EXPECT_EQ(input.cursor(), 1u);
  input.move_end();
  EXPECT_TRUE(input.backspace());
  EXPECT_EQ(input.text(), "a");
}

TEST(TextInput, HoldsOneLineOfPrintableText) {
  TextInputState input;
  input.insert("a\r\nb\tc\x1b[2J\x07");
  // The CR LF pair becomes a single blank and the tab another. ESC and BEL are dropped, which
  // leaves "[2J" as ordinary text.
  EXPECT_EQ(input.text(), "a b c[2J");
}

TEST(TextInput, HandlesEditingKeysAndLeavesOthers) {
  TextInputState input("ab");
  EXPECT_TRUE(input.handle_key(KeyEvent::of(KeyCode::Home)));
  EXPECT_TRUE(input.handle_key(KeyEvent::of(U'x')));
  // After "x" the text is "xab" with the cursor at 1. Right moves it to 2, so Backspace takes the
  // "a".
  EXPECT_TRUE(input.handle_key(KeyEvent::of(KeyCode::Right)));
  EXPECT_TRUE(input.handle_key(KeyEvent::of(KeyCode::Backspace)));
  EXPECT_EQ(input.text(), "xb");
  EXPECT_FALSE(input.handle_key(KeyEvent::of(U's', KeyModifier::Control)));
  EXPECT_FALSE(input.handle_key(KeyEvent::of(KeyCode::Enter)));
  EXPECT_EQ(input.text(), "xb");
}

struct LineEditCase {
  const char* name;
  std::size_t left;  ///< Left presses before the key, from the end of "ab  cd ef"
  KeyEvent key;
  bool handled;
  std::string text;    ///< after the key
  std::size_t cursor;  ///< after the key
};

TEST(TextInput, LineEditingKeysAndNoLetterTypedWithCtrlOrAlt) {
  const KeyModifier ctrl = KeyModifier::Control;
  const KeyModifier alt = KeyModifier::Alt;
  // Ctrl-W first skips blanks, then the word before them: with two Left presses it starts at byte
  // 7 and deletes back to 4. At the start it changes nothing but still counts as handled.
  const LineEditCase cases[] = {
      {"Ctrl-U at the end", 0, KeyEvent::of(U'u', ctrl), true, "", 0},
      {"Ctrl-U mid-text keeps what follows", 2, KeyEvent::of(U'u', ctrl), true, "ef", 0},
      {"Ctrl-W takes the word", 0, KeyEvent::of(U'w', ctrl), true, "ab  cd ", 7},
      {"Ctrl-W takes the blanks and the word before them", 2, KeyEvent::of(U'w', ctrl), true, "ab  ef", 4},
      {"Ctrl-W at the start", 9, KeyEvent::of(U'w', ctrl), true, "ab  cd ef", 0},
      {"Ctrl-A", 0, KeyEvent::of(U'a', ctrl), true, "ab  cd ef", 0},
      {"Ctrl-E", 5, KeyEvent::of(U'e', ctrl), true, "ab  cd ef", 9},
      {"Alt-x", 0, KeyEvent::of(U'x', alt), false, "ab  cd ef", 9},
      {"Ctrl-S", 0, KeyEvent::of(U's', ctrl), false, "ab  cd ef", 9},
      {"Ctrl-Alt-u", 0, KeyEvent::of(U'u', ctrl | alt), false, "ab  cd ef", 9},
      {"Ctrl-Space", 0, KeyEvent::of(U' ', ctrl), false, "ab  cd ef", 9},
  };
  for (const LineEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextInputState input("ab  cd ef");
    for (std::size_t i = 0; i < c.left; ++i) input.move_left();
    EXPECT_EQ(input.handle_key(c.key), c.handled);
    EXPECT_EQ(input.text(), c.text);
    EXPECT_EQ(input.cursor(), c.cursor);
  }
}

TEST(TextInput, CtrlWTakesAWordOfWideCharactersWhole) {
  TextInputState input("x 漢字");
  EXPECT_TRUE(input.delete_word_before());
  EXPECT_EQ(input.text(), "x ");
  EXPECT_TRUE(input.delete_to_start());
  // A second call finds nothing before the cursor and returns false. The result reports a change,
  // unlike that of handle_key.
  EXPECT_FALSE(input.delete_to_start());
  EXPECT_FALSE(input.delete_word_before());
  EXPECT_EQ(input.text(), "");
}

TEST(TextInput, ScrollsHorizontallyToKeepTheCursorVisible) {
  TextInputState input("abcdefghij");
  input.scroll_to_cursor(4);
  EXPECT_EQ(input.scroll(), 7);  // the cursor after "j" sits in the fourth visible column
  Buffer buffer(Rect{0, 0, 6, 1});
  const Position cursor = render_text_input(input, Rect{1, 0, 4, 1}, buffer, fg(Color::White).with_bg(Color::DarkGray));
  // With scroll 7 the four columns show "h", "i", "j" and a blank for the cursor, at x = 1 + 10 -
  // 7 = 4. The style fills that blank too, but stops at the area's edge.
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
  // Cell 5 held old yellow text. It must take the new style as well as lose its letter.
  EXPECT_EQ(buffer.cell({5, 0})->style, (CellStyle{Color::White, Color::Reset, Modifier::None}));
}

TEST(TextInput, ShowsAWideCharacterCutByTheLeftEdgeAsABlank) {
  TextInputState input("漢字x");
  input.scroll_to_cursor(3);
  // The cursor is at column 5, so three visible columns start at 5 - 3 + 1 = 3. That is the right
  // half of "字", which cannot be drawn alone.
  EXPECT_EQ(input.scroll(), 3);
  Buffer buffer(Rect{0, 0, 3, 1});
  render_text_input(input, buffer.area(), buffer, {});
  EXPECT_EQ(buffer.row_text(0), " x ");
}

}  // namespace
}  // namespace kiv::terminal
