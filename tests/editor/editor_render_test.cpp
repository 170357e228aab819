/*
 * Draws the config editor into an in-memory buffer and compares the resulting text, colours and
 * cursor with what a user should see. Most tests build a fixture, put it into a state by setting
 * its app fields or pressing keys, call draw for one frame, and read rows or single cells back;
 * the last ones run the whole editor loop on a memory terminal instead. State lives in the
 * fixture's app, so successive draws within a test see what earlier keys and draws left there,
 * such as the scroll position. The expected coordinates rest on one layout: three header rows, a
 * body with a 22-column sidebar beside the main panel, and a footer at the bottom that grows with
 * the status text.
 */
#include "editor/editor_render.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "editor/editor_loop.h"
#include "support/editor_fixture.h"
#include "terminal/buffer.h"
#include "terminal/memory_terminal.h"
#include "util/text.h"

namespace kiv::editor {
namespace {

using terminal::Buffer;
using terminal::CellStyle;
using terminal::Color;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::Rect;
using test_support::EditorFixture;

// One finished frame. It owns its buffer, so it stays readable after later key presses and can be
// kept beside a newer frame.
struct Drawn {
  Buffer buffer;
  // Empty when the frame shows no cursor, so tests assert that it is set before they dereference
  // it.
  std::optional<terminal::Position> cursor;
};

// Runs the same preparation before every frame, so tests that change app fields directly need no
// extra step before drawing.
Drawn draw(EditorFixture& f, int width, int height) {
  prepare_editor_turn(f.app);
  Drawn drawn{Buffer(Rect{0, 0, width, height}), std::nullopt};
  // The frame draws into the buffer that is returned, but the cursor is the frame's own field and
  // has to be copied out before the frame goes away.
  terminal::Frame frame{drawn.buffer, std::nullopt};
  render_config_editor(f.app, frame);
  drawn.cursor = frame.cursor;
  return drawn;
}

// The position has to lie inside the buffer, because the looked-up cell is dereferenced without a
// check.
CellStyle style_at(const Buffer& buffer, int x, int y) { return buffer.cell({x, y})->style; }

// Gives the screen column at which `text` first occurs in row `y`, or -1 when it is absent, so
// that a style can be checked exactly where a word was drawn. It counts one column per character
// and so does not fit rows with double-width characters.
int column_of(const Buffer& buffer, int y, const std::string& text) {
  const std::string row = buffer.row_text(y);
  const auto at = row.find(text);
  if (at == std::string::npos) return -1;
  // Columns count characters: the borders are three bytes each.
  int column = 0;
  // A byte whose top two bits are 10 continues a UTF-8 character and adds no column. In "│
  // Sandbox" the word is found at byte 5, three for the border and two spaces, but the border
  // counts once, so the result is column 3.
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(row[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// VALID_GLOBAL with `line` added at the end of its [sandbox] or [browser] table.
std::string global_with(std::string_view after, std::string_view line) {
  std::string text(test_support::VALID_GLOBAL);
  // `after` has to occur in VALID_GLOBAL. The first occurrence decides which table receives the
  // line, and the caller supplies the line feed that ends it.
  const std::size_t at = text.find(after);
  text.insert(at + after.size(), line);
  return text;
}

// Selects the row of `key` in single-table section `section` with the main panel focused.
void select_field(EditorFixture& f, std::size_t section, std::string_view key) {
  f.app.selected_section = section;
  f.app.focus = EditorFocus::Main;
  // Fills the row cache for the section just selected. The rows are read below, so this has to
  // come after the selection and before the lookup.
  prepare_editor_turn(f.app);
  const auto& rows = std::get<FieldRows>(f.app.row_cache[section]).rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].key == key) f.app.selected_row = i;
  }
  // A key that is not in the section leaves the previous selection in place, and this reports it.
  // An ASSERT returns only from this helper, so the calling test still continues.
  ASSERT_EQ(std::get<FieldRows>(f.app.row_cache[section]).rows[f.app.selected_row].key, key);
}

// The symbols of `width` cells of row `y` from column `x`.
std::string cells(const Buffer& buffer, int x, int y, int width) {
  std::string text;
  // Borders and blanks are included as they were drawn, so a comparison also notices leftovers
  // behind a shorter text.
  for (int column = x; column < x + width; ++column) text += buffer.cell({column, y})->symbol;
  return text;
}

// One edit of one field: the global file to load, the field to open, the keys to press, and the
// text that has to remain.
struct InputFrameCase {
  std::string description;
  std::string global;
  // Index into the sidebar's sections and into the row cache. The section must be one whose cached
  // rows are FieldRows.
  std::size_t section;
  std::string key;
  std::vector<KeyEvent> keys;  ///< pressed after Enter opened the input
  std::string shown;           ///< the input's text; the rest of the value cell is blank
  friend void PrintTo(const InputFrameCase& c, std::ostream* out) { *out << c.description; }
};

// The parameter is a whole editing case; PrintTo makes a failing case appear by its description
// instead of as raw bytes.
class EditorInputFrame : public ::testing::TestWithParam<InputFrameCase> {};

// Guards against remains of the old value: the complete value cell is compared, padding included,
// and then the input's own text, so screen and stored text cannot differ unnoticed.
TEST_P(EditorInputFrame, TheValueCellShowsExactlyTheTextACommitWouldStore) {
  const InputFrameCase& c = GetParam();
  SCOPED_TRACE(c.description);
  EditorFixture f(c.global);
  select_field(f, c.section, c.key);
  f.press(KeyEvent::of(KeyCode::Enter));
  for (const KeyEvent& key : c.keys) f.press(key);
  ASSERT_TRUE(std::holds_alternative<EditValueMode>(f.app.mode));
  const Drawn drawn = draw(f, 100, 30);
  ASSERT_TRUE(drawn.cursor);
  // The main panel's inside starts at column 23 and is 76 wide; the value cell begins
  // key_width + 5 columns in and is 76 - (key_width + 11) wide.
  const int key_width = static_cast<int>(std::get<FieldRows>(f.app.row_cache[c.section]).key_width);
  // The five columns before the cell are two of indent and three for " = "; six more stay outside
  // it on the right. With a key width of 18 the cell starts at column 23 + 18 + 5 = 46 and is 76 -
  // 29 = 47 wide.
  const int width = 76 - (key_width + 11);
  const std::string cell = cells(drawn.buffer, 23 + key_width + 5, drawn.cursor->y, width);
  // The padding is computed from the byte length, which equals the column count only for ASCII, so
  // `shown` has to stay ASCII in every case.
  EXPECT_EQ(cell, c.shown + std::string(static_cast<std::size_t>(width) - c.shown.size(), ' '));
  EXPECT_EQ(std::get<EditValueMode>(f.app.mode).input.text(), c.shown);
}

// The cases cover a shortened number, where 9222 less two digits leaves 92, a field with no value
// in the file, and a string emptied completely. Three Backspaces are enough for "img", which shows
// that the quotes are not part of the input's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorInputFrame,
    ::testing::Values(
        InputFrameCase{"four digits less two", global_with("enabled = false\n", "debug_port = 9222\n"), 5,
                       "debug_port", {KeyEvent::of(KeyCode::Backspace), KeyEvent::of(KeyCode::Backspace)}, "92"},
        InputFrameCase{"typed into an unset field", std::string(test_support::VALID_GLOBAL), 10, "binary",
                       {KeyEvent::of(U'g'), KeyEvent::of(U'i'), KeyEvent::of(U't')}, "git"},
        InputFrameCase{"a quoted string cleared", std::string(test_support::VALID_GLOBAL), 0, "image",
                       {KeyEvent::of(KeyCode::Backspace), KeyEvent::of(KeyCode::Backspace),
                        KeyEvent::of(KeyCode::Backspace)},
                       ""}));

TEST(EditorRender, AValueOverSeveralLinesShowsOnOneRowAndTheFileKeepsItsLayout) {
  // The value mixes a line feed with spaces, a line feed with a tab, and a carriage return with a
  // line feed, so each kind of break inside the array is exercised.
  const std::string global =
      global_with("sign_key = \"/k/sign\"\n", "container_boot_dirs = [\n  \"/home/dev/.ssh\",\n\t\"/x\"\r\n]\n");
  EditorFixture f(global);
  const Drawn drawn = draw(f, 120, 30);
  bool found = false;
  for (int y = 0; y < 30; ++y) {
    const std::string row = drawn.buffer.row_text(y);
    EXPECT_EQ(row.find("\xEF\xBF\xBD"), std::string::npos) << row;  // no replacement glyph
    // Every run of white space inside the array has to come out as one space. The two blanks after
    // the bracket make sure that nothing else follows the value directly.
    if (row.find("container_boot_dirs = [ \"/home/dev/.ssh\", \"/x\" ]  ") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
  // The joining is for display only: after drawing, the target's text still equals the input byte
  // for byte, including its tab and carriage return.
  EXPECT_EQ(f.target_text(), global);
}

TEST(EditorRender, TheSelectedRowAndTheOpenInputStayInsideASmallPanel) {
  EditorFixture f;
  // 10 rows: the main panel's inside is rows 4 to 7.
  select_field(f, 0, "enabled_agents");
  const std::size_t row = f.app.selected_row;
  // Four rows fit, showing indexes 0 to 3 when unscrolled. An index above 4 therefore forces
  // scrolling, and its predecessor also lies beyond the first screenful.
  ASSERT_GT(row, 4u);
  Drawn drawn = draw(f, 100, 10);
  EXPECT_NE(drawn.buffer.row_text(7).find("enabled_agents"), std::string::npos) << drawn.buffer.row_text(7);
  // Column 30 lies inside the main panel, and a white background there is the highlight of the
  // selected row.
  EXPECT_EQ(style_at(drawn.buffer, 30, 7).bg, Color::White);
  // With the selection on the bottom row, the section's first field has to be scrolled out of
  // view.
  EXPECT_EQ(drawn.buffer.row_text(4).find("  image "), std::string::npos);

  f.press(KeyEvent::of(KeyCode::Enter));
  drawn = draw(f, 100, 10);
  ASSERT_TRUE(drawn.cursor);
  // Opening the input must not scroll: the cursor stands on the same screen row that the selection
  // had.
  EXPECT_EQ(drawn.cursor->y, 7);

  // Moving up keeps the rows where they are until the selection reaches the top.
  f.press(KeyEvent::of(KeyCode::Esc));
  // Esc has to close the input first, so that this key moves the row selection. The selection goes
  // one row up, from screen row 7 to 6, while the visible range stays the same.
  f.press(KeyEvent::of(KeyCode::Up));
  drawn = draw(f, 100, 10);
  EXPECT_NE(drawn.buffer.row_text(6).find(std::get<FieldRows>(f.app.row_cache[0]).rows[row - 1].key),
            std::string::npos)
      << drawn.buffer.row_text(6);
  EXPECT_EQ(style_at(drawn.buffer, 30, 6).bg, Color::White);
  // Jumping straight to the first row checks the other direction, where the scroll position has to
  // follow the selection back to the top.
  f.app.selected_row = 0;
  drawn = draw(f, 100, 10);
  EXPECT_NE(drawn.buffer.row_text(4).find("  image "), std::string::npos) << drawn.buffer.row_text(4);
}

TEST(EditorRender, TheFocusedFormFieldStaysInsideASmallPanel) {
  EditorFixture f;
  f.app.selected_section = 2;
  f.app.focus = EditorFocus::Main;
  f.press(KeyEvent::of(U'a'));
  auto& form = std::get<EntryFormMode>(f.app.mode);
  // Tab is pressed once per step between fields, so reaching the last of n fields takes n - 1
  // presses. With eight fields that is seven.
  const std::size_t last = form.fields.size() - 1;
  const std::string label(form.fields[last].label);
  for (std::size_t i = 0; i < last; ++i) f.press(KeyEvent::of(KeyCode::Tab));
  // 14 rows: the form keeps its rows (inside 5 to 10) and the field list gives way.
  const Drawn drawn = draw(f, 100, 14);
  bool shown = false;
  for (int y = 5; y <= 10; ++y) {
    // The search text starts with two blanks of indent, so the label's first letter is at column +
    // 2. Yellow there marks the focused field, which tells it apart from a label that is merely
    // visible.
    const int column = column_of(drawn.buffer, y, "  " + label);
    if (column >= 0 && style_at(drawn.buffer, column + 2, y).fg == Color::Yellow) shown = true;
  }
  EXPECT_TRUE(shown) << label;

  // Going back by the same number of steps returns to the first field, which must scroll into view
  // again. The cursor's row is then used to find it, so no fixed row is assumed.
  for (std::size_t i = 0; i < last; ++i) f.press(KeyEvent::of(KeyCode::BackTab));
  const Drawn top = draw(f, 100, 14);
  ASSERT_TRUE(top.cursor);
  EXPECT_NE(top.buffer.row_text(top.cursor->y).find("  host"), std::string::npos);
}

TEST(EditorRender, TheModifiedMarkComesBeforeTheRepositoryNote) {
  EditorFixture f;
  f.app.in_git_repo = false;
  f.app.docs.target_dirty() = true;
  const Drawn drawn = draw(f, 100, 20);
  // The row is cut at the right border, so whatever comes last is lost first. "  [modified]" takes
  // 12 columns and pushes exactly "in a git rep" out of the note that AFullFrame shows without the
  // mark.
  EXPECT_EQ(drawn.buffer.row_text(1),
            "│ Target: Global (~/.config/kiv/config.toml)    View: Raw  [modified]    Repo-local: disabled (not │");
}

// Each file's mark of unsaved edits: the target's as "[modified]", the other file's by its
// name; the question before quitting names the files a save then writes, unless that is the
// target's alone.
TEST(EditorRender, EachFilesMarkAndTheQuestionThatNamesThem) {
  // `global` and `local` say which file has unsaved edits. `marks` is the exact text expected
  // behind the view name, and `question` the dialog's wording.
  struct Case {
    const char* name;
    EditTarget target;
    bool global;
    bool local;
    std::string marks;
    std::string question;
  };
  // The second case edits Global while Local is the target: the mark and the question must both
  // name Global, since a plain "[modified]" would point to the wrong file.
  const std::vector<Case> cases = {
      {"the target's edits", EditTarget::Global, true, false, "  [modified]", "Save before quitting?"},
      {"the other file's edits", EditTarget::Local, true, false, "  [Global modified]",
       "Save Global before quitting?"},
      {"both files' edits", EditTarget::Global, true, true, "  [modified]  [Local modified]",
       "Save Global and Local before quitting?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorFixture f(test_support::VALID_GLOBAL, "[browser]\nenabled = false\n");
    f.app.docs.target = c.target;
    f.app.docs.global_dirty = c.global;
    f.app.docs.local_dirty = c.local;
    // The overlay is set directly instead of pressing q, so the drawn question depends only on the
    // flags above.
    f.app.overlay = UnsavedChangesOverlay{};
    const Drawn drawn = draw(f, 120, 20);
    const std::string header =
        std::string(" Target: ") +
        (c.target == EditTarget::Global ? "Global (~/.config/kiv/config.toml)" : "Local (.kiv/config.toml)") +
        "    View: Raw" + c.marks;
    // Of the 120 columns two are borders, which leaves 118. The header is ASCII, so its byte
    // length is its width, and the blanks prove that nothing follows the marks.
    EXPECT_EQ(drawn.buffer.row_text(1), "│" + header + std::string(118 - header.size(), ' ') + "│");
    bool asked = false;
    for (int y = 0; y < 20; ++y) {
      // Anchoring at the border with its two blanks keeps a question from matching in the middle
      // of other text.
      if (drawn.buffer.row_text(y).find("│  " + c.question + " ") != std::string::npos) asked = true;
    }
    EXPECT_TRUE(asked) << c.question;
  }
}

TEST(EditorRender, AFullFrame) {
  EditorFixture f;
  f.app.in_git_repo = false;
  const Drawn drawn = draw(f, 100, 20);
  // The expected columns below follow from the sidebar being columns 0 to 21 and the main panel
  // starting at column 22.
  const Buffer& b = drawn.buffer;
  EXPECT_NE(b.row_text(0).find(" KIV Config Editor "), std::string::npos);
  EXPECT_EQ(b.row_text(1),
            "│ Target: Global (~/.config/kiv/config.toml)    View: Raw    Repo-local: disabled (not in a git rep│");
  // The repository note starts at column 61, so column 62 is inside it; it is drawn dimmer than
  // the rest of the header.
  EXPECT_EQ(style_at(b, 62, 1).fg, Color::DarkGray);
  EXPECT_TRUE(b.row_text(3).starts_with("╭ Sections ─")) << b.row_text(3);
  EXPECT_NE(b.row_text(3).find("╭ Sandbox ─"), std::string::npos);
  EXPECT_TRUE(b.row_text(4).starts_with("│  Sandbox           ││")) << b.row_text(4);
  EXPECT_TRUE(b.row_text(5).starts_with("│  Agent Homes (0/5) ││"));
  EXPECT_TRUE(b.row_text(6).starts_with("│  Mounts (2)        ││"));
  // The sidebar is 20 columns wide inside and two go to the indent, so a longer section name is
  // cut after 18 characters and never overwrites the border.
  EXPECT_TRUE(b.row_text(13).starts_with("│  Desktop Passthroug│")) << b.row_text(13);
  // The sidebar's selected line while the sidebar has the focus: black on cyan, bold.
  EXPECT_EQ(style_at(b, 2, 4).bg, Color::Cyan);
  EXPECT_EQ(style_at(b, 2, 4).fg, Color::Black);
  // The corner colours show the focus: cyan for the sidebar that has it, dark gray for the main
  // panel that does not.
  EXPECT_EQ(style_at(b, 0, 3).fg, Color::Cyan);
  EXPECT_EQ(style_at(b, 22, 3).fg, Color::DarkGray);
  // Rows of the Sandbox section.
  EXPECT_NE(b.row_text(4).find("  image               = \"img\""), std::string::npos) << b.row_text(4);
  // A key that the file leaves out shows its default in angle brackets, so it cannot be mistaken
  // for a value that is set.
  EXPECT_NE(b.row_text(10).find("  bootstrap_files     = <default: [auth.json, models.json]>"), std::string::npos)
      << b.row_text(10);
  EXPECT_EQ(b.row_text(19), " ^S Save  ^Z Undo  ^T Target  ^V View  Tab Panel  ? Help  q Quit" + std::string(36, ' '));
  // The last column lies behind the end of the hints, so this checks that the footer's background
  // fills the full width.
  EXPECT_EQ(style_at(b, 99, 19).bg, Color::DarkGray);
  EXPECT_FALSE(drawn.cursor);
}

TEST(EditorRender, MergedMarkersAndHighlight) {
  // The local file overrides `image`, adds a key the editor does not know, and adds a third mount,
  // so one fixture yields all three kinds of origin marker.
  EditorFixture f(test_support::VALID_GLOBAL, "[sandbox]\nimage = \"x\"\ncustom = 1\n[[mount]]\nhost = \"/c\"\ncontainer = \"/c\"\n");
  f.app.docs.view = EditorView::Merged;
  f.app.focus = EditorFocus::Main;
  // The view was changed directly on the documents, so cached rows must be dropped here or the
  // next frame could still use those built for another view.
  invalidate_section_cache(f.app);
  Drawn drawn = draw(f, 100, 24);
  const Buffer& b = drawn.buffer;
  EXPECT_NE(b.row_text(4).find("\"x\""), std::string::npos);
  // The image is set in both files, which gives [L>G] with the local "x" as the value shown. A
  // value from the global file alone has [G], and one from the local file alone has [L].
  const int marker = column_of(b, 4, " [L>G]");
  ASSERT_GE(marker, 0) << b.row_text(4);
  EXPECT_EQ(style_at(b, marker + 1, 4).bg, Color::White);  // the selected row is highlighted
  EXPECT_NE(b.row_text(5).find(" [G]"), std::string::npos) << b.row_text(5);
  // The panel's first row is screen row 4, so this is the row with index 13. The unknown key stays
  // visible and is labelled instead of being dropped.
  EXPECT_NE(b.row_text(4 + 13).find("  custom              = [unknown] 1"), std::string::npos) << b.row_text(17);
  EXPECT_NE(b.row_text(4 + 13).find(" [L]"), std::string::npos);
  EXPECT_NE(b.row_text(23).find("Enter Jump to raw"), std::string::npos);

  f.app.selected_section = 2;
  f.app.selected_row = 0;
  drawn = draw(f, 100, 24);
  EXPECT_NE(drawn.buffer.row_text(4).find("  1. /a -> /a  [ro] [dir]   [G]"), std::string::npos)
      << drawn.buffer.row_text(4);
  // Mounts of both files form one numbered list: the two global entries come first, and the local
  // one continues with number 3.
  EXPECT_NE(drawn.buffer.row_text(6).find("  3. /c -> /c  [ro] [dir]   [L]"), std::string::npos);
}

TEST(EditorRender, InlineValueInputPlacesTheCursor) {
  EditorFixture f;
  f.app.selected_section = 5;
  f.app.focus = EditorFocus::Main;
  // Three steps down select the row with index 3, which is drawn at screen row 4 + 3 = 7, the row
  // expected for the cursor.
  f.press(KeyEvent::of(KeyCode::Down));
  f.press(KeyEvent::of(KeyCode::Down));
  f.press(KeyEvent::of(KeyCode::Down));
  f.press(KeyEvent::of(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<EditValueMode>(f.app.mode));
  f.app.suggestion.reset();
  const Drawn drawn = draw(f, 100, 20);
  // key width 18 (startup_timeout_ms): the input starts at x + 23 inside the main panel (x 23).
  EXPECT_EQ(drawn.cursor, (terminal::Position{23 + 18 + 5 + 4, 7}));
  EXPECT_EQ(style_at(drawn.buffer, 23 + 18 + 5, 7).bg, Color::DarkGray);
  EXPECT_EQ(drawn.buffer.row_text(19).substr(0, 28), " Enter: Confirm  Esc: Cancel");
}

TEST(EditorRender, EntryFormPanel) {
  EditorFixture f;
  f.app.selected_section = 2;
  f.app.focus = EditorFocus::Main;
  f.press(KeyEvent::of(U'a'));
  const Drawn drawn = draw(f, 100, 30);
  const Buffer& b = drawn.buffer;
  // 8 fields + 5 rows at the bottom of the main panel (rows 15 to 27).
  EXPECT_NE(b.row_text(15).find("╭ Add Mount ─"), std::string::npos) << b.row_text(15);
  EXPECT_NE(b.row_text(16).find("  host     :"), std::string::npos) << b.row_text(16);
  // The form's first field is on row 16, so row 18 is the third field, a choice that shows both
  // options side by side. Row 22 is the seventh, a checkbox.
  EXPECT_NE(b.row_text(18).find("   ro  |  rw "), std::string::npos) << b.row_text(18);
  EXPECT_NE(b.row_text(22).find(" [ ]"), std::string::npos) << b.row_text(22);
  ASSERT_TRUE(drawn.cursor);
  // A new form starts with the focus on its first field.
  EXPECT_EQ(drawn.cursor->y, 16);
}

// Enter on a form field moves to the next one and commits only on the last: the hint (in the
// form and in the footer) says which.
TEST(EditorRender, TheFormHintSaysWhatEnterDoes) {
  EditorFixture f;
  f.app.selected_section = 2;
  f.app.focus = EditorFocus::Main;
  f.press(KeyEvent::of(U'a'));
  Drawn drawn = draw(f, 100, 30);
  EXPECT_NE(drawn.buffer.row_text(26).find("  Enter/Tab: Next field  Esc: Cancel  Shift-Tab: Prev"), std::string::npos)
      << drawn.buffer.row_text(26);
  EXPECT_TRUE(drawn.buffer.row_text(29).starts_with(" Enter/Tab: Next field  Esc: Cancel  Shift-Tab: Prev"));
  const std::size_t fields = std::get<EntryFormMode>(f.app.mode).fields.size();
  // Starting at 1 gives one press fewer than there are fields, which ends on the last field with
  // the form still open. One more Enter would commit it.
  for (std::size_t i = 1; i < fields; ++i) f.press(KeyEvent::of(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<EntryFormMode>(f.app.mode));
  drawn = draw(f, 100, 30);
  EXPECT_NE(drawn.buffer.row_text(26).find("  Enter: Confirm  Esc: Cancel  Shift-Tab: Prev"), std::string::npos)
      << drawn.buffer.row_text(26);
  EXPECT_TRUE(drawn.buffer.row_text(29).starts_with(" Enter: Confirm  Esc: Cancel  Shift-Tab: Prev"));
}

TEST(EditorRender, DialogsInASmallTerminal) {
  EditorFixture f;
  f.app.overlay = UnsavedChangesOverlay{};
  const Drawn drawn = draw(f, 30, 10);
  // Body 30 columns at rows 3..8: the box is 22 wide, starts at the body's first row, and
  // its bottom row falls on the footer, which covers it.
  EXPECT_EQ(drawn.buffer.cell({4, 3})->symbol, "╭");
  EXPECT_EQ(drawn.buffer.cell({25, 3})->symbol, "╮");
  EXPECT_EQ(drawn.buffer.cell({4, 8})->symbol, "│");
  EXPECT_NE(drawn.buffer.row_text(3).find("Unsaved"), std::string::npos) << drawn.buffer.row_text(3);
  EXPECT_EQ(drawn.buffer.row_text(9).substr(0, 4), " ^S ");
}

// The red text of each row between the dialog's borders, trimmed.
std::vector<std::string> red_rows(const Buffer& buffer) {
  std::vector<std::string> rows;
  for (int y = 0; y < buffer.area().height; ++y) {
    std::string text;
    for (int x = 0; x < buffer.area().width; ++x) {
      const auto* cell = buffer.cell({x, y});
      // An error dialog's frame is red as well, so the line-drawing characters are left out and
      // only its text is collected.
      if (cell->style.fg == Color::Red && cell->symbol != "│" && cell->symbol != "─" && cell->symbol != "╭" &&
          cell->symbol != "╮" && cell->symbol != "╰" && cell->symbol != "╯") {
        text += cell->symbol;
      }
    }
    const std::string trimmed(trim_ascii_whitespace(text));
    // The footer's rows have no borders; the dialog's rows lie between two.
    const bool framed = buffer.row_text(y).find("│") != std::string::npos;
    // Error status text is red too but has no border in its row, so the framed test keeps it out.
    // The title is dropped by its wording, and blank rows vanish, which means an empty line in a
    // message leaves no entry.
    if (framed && !trimmed.empty() && trimmed.find("Validation Error") == std::string::npos) rows.push_back(trimmed);
  }
  return rows;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  // Joins with a single space, which restores a text that was wrapped at its spaces. A word split
  // in the middle would come back with an extra space.
  for (const std::string& row : rows) text += (text.empty() ? "" : " ") + row;
  return text;
}

// The message is generated from its length, so each case needs only the screen size and whether
// the text is expected to fit.
struct ValidationDialogCase {
  std::string name;
  int width;
  int height;
  // Length in bytes before trailing blanks are removed, so the real message can be slightly
  // shorter.
  std::size_t message_length;
  bool whole;  ///< the message fits the screen
  friend void PrintTo(const ValidationDialogCase& c, std::ostream* out) { *out << c.name; }
};

class EditorValidationDialog : public ::testing::TestWithParam<ValidationDialogCase> {};

TEST_P(EditorValidationDialog, ShowsTheWholeMessageWrappedWhileTheScreenHasRows) {
  const ValidationDialogCase& c = GetParam();
  std::string message;
  // The numbered words make every part distinct, so a lost, repeated or swapped row changes the
  // joined text. For length 50, eight words of six bytes give 48, and the ninth is cut to "wo".
  for (std::size_t i = 0; message.size() < c.message_length; ++i) message += fmt::format("word{} ", i);
  message.resize(c.message_length);
  while (message.ends_with(' ')) message.pop_back();
  EditorFixture f;
  f.app.overlay = ValidationErrorOverlay{message};
  // The same message goes into the status line as well, so the dialog and a long footer compete
  // for rows, which is what the small screens are meant to test.
  set_status(f.app, "Saved with validation error: " + message, StatusLevel::Error);
  const Drawn drawn = draw(f, c.width, c.height);
  // The start of the status text has to lie in the last two rows, however long the message is.
  const std::string footer = drawn.buffer.row_text(c.height - 2) + drawn.buffer.row_text(c.height - 1);
  const std::vector<std::string> rows = red_rows(drawn.buffer);
  ASSERT_FALSE(rows.empty());
  // The status line's rows come after the dialog's; the dialog never covers them.
  EXPECT_NE(footer.find("Saved with validation error: word0"), std::string::npos) << footer;
  const std::vector<std::string>& dialog = rows;
  if (c.whole) {
    EXPECT_EQ(joined(dialog), message);
  } else {
    EXPECT_TRUE(joined(dialog).ends_with("...")) << joined(dialog);
    // Without its three dots the shown text has to be a prefix of the message: it is cut at the
    // end and nowhere else.
    EXPECT_TRUE(message.starts_with(joined(dialog).substr(0, joined(dialog).size() - 3)));
  }
  bool buttons = false;
  for (int y = 0; y < c.height; ++y)
    buttons = buttons || drawn.buffer.row_text(y).find("[K] Keep") != std::string::npos;
  // Even a cut message must leave room for the row of choices, or the user would not see how to
  // answer the dialog.
  EXPECT_TRUE(buttons);
}

// The last case cannot fit whatever the layout: 12 rows of 80 columns are 960 cells for 2000
// characters.
INSTANTIATE_TEST_SUITE_P(Cases, EditorValidationDialog,
                         ::testing::Values(ValidationDialogCase{"one row at 100 columns", 100, 30, 50, true},
                                           ValidationDialogCase{"several rows at 80 columns", 80, 24, 400, true},
                                           ValidationDialogCase{"over the header at 80x12", 80, 12, 200, true},
                                           ValidationDialogCase{"more than the screen holds", 80, 12, 2000, false}));

// The footer's rows below the body (whose bottom border starts the row above them), each
// trimmed.
std::vector<std::string> footer_rows(const Buffer& buffer) {
  // Walks up from the last row until the row above is the body's bottom border. With a one-row
  // footer on 24 rows, row 22 is the border and the result starts at 23. Without such a border it
  // would run up to row 0.
  int bottom = buffer.area().height - 1;
  while (bottom > 0 && !buffer.row_text(bottom - 1).starts_with("╰")) --bottom;
  std::vector<std::string> rows;
  for (int y = bottom; y < buffer.area().height; ++y) rows.emplace_back(trim_ascii_whitespace(buffer.row_text(y)));
  return rows;
}

// The holds that stop a save or an undo over another program's change say what the next key
// does: at 80x24 their whole text is on screen, and the body keeps its rows.
TEST(EditorRender, AHoldsWholeTextShowsAt80x24) {
  struct Case {
    const char* name;
    char32_t key;
  };
  for (const Case& c : {Case{"undo", U'z'}, Case{"save", U's'}}) {
    SCOPED_TRACE(c.name);
    EditorFixture f;
    kiv::test_support::write_text(f.dir / "home/.config/kiv/config.toml.bak", std::string(test_support::VALID_GLOBAL));
    f.app.docs.target_dirty() = true;
    // Written after the fixture has loaded the file, so the text on disk no longer matches what
    // the editor read. Creating the fixture later would remove the conflict.
    kiv::test_support::write_text(f.global, std::string(test_support::VALID_GLOBAL) + "# theirs\n");
    f.ctrl(c.key);
    // Makes sure that the key was really held back; otherwise the layout checks below would
    // examine some unrelated status.
    ASSERT_TRUE(f.status().starts_with("Not ")) << f.status();
    const Drawn drawn = draw(f, 80, 24);
    const std::vector<std::string> rows = footer_rows(drawn.buffer);
    EXPECT_GE(rows.size(), 3u);
    // Joining the rows has to give back the complete status, so no word may be lost at a wrap or
    // replaced by dots.
    EXPECT_EQ(joined(rows), f.status());
    EXPECT_TRUE(drawn.buffer.row_text(4).starts_with("│  Sandbox")) << drawn.buffer.row_text(4);
  }
}

// The loader's messages hold line feeds: they break rows in the status line and in the
// validation dialog, and never show as a replacement character.
TEST(EditorRender, LineFeedsBreakRowsInTheStatusAndTheDialog) {
  EditorFixture f;
  set_status(f.app, "first line\nsecond line", StatusLevel::Error);
  Drawn drawn = draw(f, 80, 24);
  EXPECT_EQ(footer_rows(drawn.buffer), (std::vector<std::string>{"first line", "second line"}));

  f.app.overlay = ValidationErrorOverlay{"config.toml:\n\nunknown value at line 3\nexpected a string"};
  drawn = draw(f, 80, 24);
  // The blank line in the message does not appear in the list because red_rows skips rows without
  // text.
  EXPECT_EQ(red_rows(drawn.buffer),
            (std::vector<std::string>{"config.toml:", "unknown value at line 3", "expected a string"}));
  for (int y = 0; y < 24; ++y) EXPECT_EQ(drawn.buffer.row_text(y).find("\xEF\xBF\xBD"), std::string::npos) << y;
}

TEST(EditorRender, TheStatusLineTakesASecondRowWhenItsTextDoesNotFit) {
  EditorFixture f;
  const std::string text =
      "Not saved: /home/user/.config/kiv/config.toml was changed by another program since the editor read it. "
      "Press Ctrl-S again to overwrite it.";
  set_status(f.app, text, StatusLevel::Warning);
  Drawn drawn = draw(f, 80, 24);
  const std::string first = drawn.buffer.row_text(22);
  const std::string second = drawn.buffer.row_text(23);
  // The wrap happens at a space, which is dropped from both rows, so one space between the trimmed
  // rows restores the original text.
  EXPECT_EQ(std::string(trim_ascii_whitespace(first)) + " " + std::string(trim_ascii_whitespace(second)), text);
  EXPECT_EQ(style_at(drawn.buffer, 1, 22).fg, Color::Yellow);
  EXPECT_EQ(style_at(drawn.buffer, 79, 23).bg, Color::DarkGray);
  // The second footer row is taken from the body, whose bottom border moves up from row 22 to 21.
  EXPECT_TRUE(drawn.buffer.row_text(21).starts_with("╰")) << drawn.buffer.row_text(21);

  // A text that fits keeps the footer to one row; a longer one takes the rows it needs, and
  // only one longer than the screen leaves room for ends in "...".
  set_status(f.app, "Saved.", StatusLevel::Success);
  drawn = draw(f, 80, 24);
  EXPECT_TRUE(drawn.buffer.row_text(22).starts_with("╰")) << drawn.buffer.row_text(22);
  set_status(f.app, std::string(300, 'x'), StatusLevel::Info);
  drawn = draw(f, 80, 24);
  // Each row loses one column to its leading blank, leaving 79. A text without spaces is split
  // hard: 79 + 79 + 79 + 63 = 300.
  EXPECT_EQ(joined(footer_rows(drawn.buffer)), std::string(79, 'x') + " " + std::string(79, 'x') + " " +
                                                   std::string(79, 'x') + " " + std::string(63, 'x'));
  set_status(f.app, std::string(300, 'x'), StatusLevel::Info);
  drawn = draw(f, 80, 8);
  EXPECT_EQ(footer_rows(drawn.buffer).size(), 2u);
  // On eight rows the footer stops at two, so the rest of the text is cut: one blank, 76
  // characters and three dots fill the 80 columns.
  EXPECT_EQ(drawn.buffer.row_text(7), " " + std::string(76, 'x') + "...");
}

// The draft overlay (Ctrl-T, Later) shows the rows it edits under its note: Enter opens the
// input on a row that is on screen, and what is typed shows before it is committed.
TEST(EditorRender, TheDraftOverlayShowsTheRowsItEdits) {
  EditorFixture f;
  f.ctrl(U't');
  f.press(KeyEvent::of(U'l'));
  ASSERT_EQ(f.app.docs.target, EditTarget::Local);
  // Confirms that there is only a draft: Local is the target, but its file does not exist yet.
  ASSERT_FALSE(f.app.docs.local_exists);
  f.press(KeyEvent::of(KeyCode::Tab));
  Drawn drawn = draw(f, 80, 24);
  EXPECT_NE(drawn.buffer.row_text(4).find("  Draft: Ctrl-S creates .kiv/config.toml"), std::string::npos)
      << drawn.buffer.row_text(4);
  // The note takes the panel's first row, so all fields are drawn one row lower than usual,
  // starting at row 5.
  EXPECT_NE(drawn.buffer.row_text(5).find("  image "), std::string::npos) << drawn.buffer.row_text(5);
  EXPECT_EQ(style_at(drawn.buffer, 30, 5).bg, Color::White);  // the selected row

  f.press(KeyEvent::of(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<EditValueMode>(f.app.mode));
  EXPECT_EQ(std::get<EditValueMode>(f.app.mode).key, "image");
  f.ctrl(U'u');  // the input starts from the default
  f.type("draft-img");
  drawn = draw(f, 80, 24);
  ASSERT_TRUE(drawn.cursor);
  // The input has to open on the shifted row. Ignoring the note would put the cursor on row 4,
  // over the note itself.
  EXPECT_EQ(drawn.cursor->y, 5);
  EXPECT_NE(drawn.buffer.row_text(5).find("draft-img"), std::string::npos) << drawn.buffer.row_text(5);
  f.press(KeyEvent::of(KeyCode::Enter));
  drawn = draw(f, 80, 24);
  EXPECT_NE(drawn.buffer.row_text(5).find("= \"draft-img\""), std::string::npos) << drawn.buffer.row_text(5);
  // Committing creates the missing table along with the key in the local document, while the
  // global document keeps its exact text.
  EXPECT_EQ(f.app.docs.local_doc.render(), "[sandbox]\nimage = \"draft-img\"\n");
  EXPECT_EQ(f.app.docs.global_doc.render(), test_support::VALID_GLOBAL);
}

// After a save the status line holds its summary: `/` puts the filter's input line there, with
// its cursor, and the applied filter names itself in the sidebar's title until Esc clears it.
TEST(EditorRender, TheFilterLineShowsAfterASaveAndTheTitleNamesTheFilter) {
  EditorFixture f;
  f.ctrl(U's');
  // The status must hold something first, because the point is that the filter's input takes the
  // line over from it.
  ASSERT_FALSE(f.status().empty());
  f.press(KeyEvent::of(U'/'));
  f.type("mou");
  Drawn drawn = draw(f, 80, 24);
  EXPECT_EQ(drawn.buffer.row_text(23), fmt::format("{:<80}", " / Search: mou   Enter: Apply  Esc: Clear"));
  ASSERT_TRUE(drawn.cursor);
  // " / Search: " is 11 columns and "mou" three more, so the cursor stands at column 14, right
  // behind the typed text.
  EXPECT_EQ(*drawn.cursor, (terminal::Position{14, 23}));
  EXPECT_TRUE(drawn.buffer.row_text(3).starts_with("╭ Sections /mou ─")) << drawn.buffer.row_text(3);
  // The filter works while typing, before Enter. "Agent Homes" does not contain "mou" and is still
  // listed, so more than the section titles is searched.
  EXPECT_TRUE(drawn.buffer.row_text(4).starts_with("│  Agent Homes")) << drawn.buffer.row_text(4);
  EXPECT_TRUE(drawn.buffer.row_text(5).starts_with("│  Mounts (2)")) << drawn.buffer.row_text(5);

  f.press(KeyEvent::of(KeyCode::Enter));
  drawn = draw(f, 80, 24);
  EXPECT_TRUE(drawn.buffer.row_text(3).starts_with("╭ Sections /mou ─")) << drawn.buffer.row_text(3);
  EXPECT_EQ(joined(footer_rows(drawn.buffer)), "Filter: mou");

  f.press(KeyEvent::of(KeyCode::Esc));
  drawn = draw(f, 80, 24);
  // Esc after applying removes the filter completely: the title loses its suffix and the first
  // section is back.
  EXPECT_TRUE(drawn.buffer.row_text(3).starts_with("╭ Sections ─")) << drawn.buffer.row_text(3);
  EXPECT_TRUE(drawn.buffer.row_text(4).starts_with("│  Sandbox")) << drawn.buffer.row_text(4);
}

TEST(EditorRender, HelpListsTheFilter) {
  EditorFixture f;
  f.press(KeyEvent::of(U'?'));
  const Drawn drawn = draw(f, 80, 30);
  bool listed = false;
  for (int y = 0; y < 30; ++y) {
    listed = listed || drawn.buffer.row_text(y).find("  /             Filter sections and rows") != std::string::npos;
  }
  EXPECT_TRUE(listed);
}

// `open` brings the editor into the state with an input, and `needed` is the smallest window width
// at which that input is drawn.
struct NarrowCase {
  std::string name;
  std::function<void(EditorFixture&)> open;
  int needed;
  friend void PrintTo(const NarrowCase& c, std::ostream* out) { *out << c.name; }
};

class EditorNarrowWindow : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(EditorNarrowWindow, SaysHowManyColumnsTheOpenInputNeeds) {
  const NarrowCase& c = GetParam();
  EditorFixture f;
  c.open(f);
  Drawn drawn = draw(f, 40, 24);
  EXPECT_EQ(drawn.buffer.row_text(0),
            fmt::format("{:<40}", fmt::format("Input needs {} columns (window: 40)", c.needed)));
  // The notice replaces the whole frame, so no part of the normal layout may remain on the other
  // rows.
  for (int y = 1; y < 24; ++y) EXPECT_EQ(drawn.buffer.row_text(y), std::string(40, ' '));
  EXPECT_FALSE(drawn.cursor);

  // At that width the input shows ten columns of its text, the cursor in them.
  f.press(KeyEvent::of(U'z'));
  drawn = draw(f, c.needed, 24);
  ASSERT_TRUE(drawn.cursor);
  EXPECT_EQ(drawn.buffer.cell(*drawn.cursor)->symbol, " ");
  EXPECT_EQ(drawn.buffer.cell({drawn.cursor->x - 1, drawn.cursor->y})->symbol, "z");
  // The last column is the border, so the cursor may be at most at needed - 2.
  EXPECT_GE(c.needed - 2 - drawn.cursor->x, 0);
  // One column less brings the notice back, which proves that `needed` is the exact limit and not
  // just a width that works.
  EXPECT_EQ(draw(f, c.needed - 1, 24).buffer.row_text(0).substr(0, 12), "Input needs ");
}

// For the value input, 65 columns leave 65 - 22 - 2 = 41 inside the panel, and the cell gets 41 -
// (19 + 11) = 11 of them. The form's sum is 22 + 4 + 25 + 6 + 10 = 67.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorNarrowWindow,
    ::testing::Values(NarrowCase{"value input",
                                 [](EditorFixture& f) {
                                   select_field(f, 0, "image");
                                   f.press(KeyEvent::of(KeyCode::Enter));
                                 },
                                 // sidebar 22, borders 2, the longest key 19, the cell's margins 12, ten columns
                                 65},
                      NarrowCase{"entry form",
                                 [](EditorFixture& f) {
                                   f.app.selected_section = 4;
                                   f.app.focus = EditorFocus::Main;
                                   f.press(KeyEvent::of(U'a'));
                                 },
                                 // sidebar 22, borders 4, the longest label 25, its margins 6, ten columns
                                 67}));

TEST(EditorRender, ANarrowWindowWithoutAnOpenInputKeepsItsLayout) {
  // Nothing is opened here, so the minimum width does not apply and the same 40 columns show the
  // normal panels.
  EditorFixture f;
  const Drawn drawn = draw(f, 40, 24);
  EXPECT_NE(drawn.buffer.row_text(0).find("KIV Config"), std::string::npos) << drawn.buffer.row_text(0);
  EXPECT_TRUE(drawn.buffer.row_text(4).starts_with("│  Sandbox")) << drawn.buffer.row_text(4);
}

TEST(EditorRender, ControlCharactersFromTheFileNeverReachTheScreen) {
  // The doubled backslashes leave the escapes for the TOML parser to decode, so the control
  // characters exist only in the parsed value and key, not in the file's text.
  EditorFixture f(std::string(test_support::VALID_GLOBAL) + "[psp]\nbinary = \"\\u001b]0;owned\\u0007\"\n\"\\u001b[2J\" = 1\n");
  f.app.selected_section = 10;
  auto terminal = terminal::MemoryTerminal(terminal::Size{100, 20});
  // The key is queued before the loop starts, so the loop draws, reads it and ends without waiting
  // for input.
  terminal.push_input("q");
  ASSERT_TRUE(run_config_editor(f.app, terminal, f.save));
  const std::string written = terminal.output();
  // Drawing itself writes escape sequences, so a bare escape character proves nothing. The search
  // is for the one that starts an operating system command, and for the bell that ends it.
  EXPECT_EQ(written.find("\x1b]"), std::string::npos);
  EXPECT_EQ(written.find('\x07'), std::string::npos);
  EXPECT_NE(written.find("]0;owned"), std::string::npos);  // shown as text, without its escape
  EXPECT_EQ(terminal.screen().unexpected_bytes(), 0U);
}

// q and Ctrl-C (a key in the raw terminal) both end the loop.
TEST(EditorRender, TheLoopDrawsHandlesKeysAndRestoresTheTerminal) {
  for (const char* quit : {"q", "\x03"}) {
    SCOPED_TRACE(quit);
    EditorFixture f;
    auto terminal = terminal::MemoryTerminal(terminal::Size{100, 20});
    // Tab comes before the quit key, so the changed focus checked below proves that the loop
    // handled the keys in order.
    terminal.push_input("\t");
    terminal.push_input(quit);
    auto ran = run_config_editor(f.app, terminal, f.save);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_FALSE(f.app.running);
    EXPECT_EQ(f.app.focus, EditorFocus::Main);
    // The loop has to leave raw mode on its own before it returns, and both queued keys must have
    // been consumed.
    EXPECT_FALSE(terminal.in_raw_mode());
    EXPECT_FALSE(terminal.input_left());
  }
  EXPECT_EQ(capitalize_first("agent_mount"), "Agent_mount");
  EXPECT_EQ(capitalize_first(""), "");
  // The two bytes are the German sharp s, whose upper case is two letters, so the result can have
  // more characters than the input.
  EXPECT_EQ(capitalize_first("\xC3\x9F" "x"), "SSx");
}

}  // namespace
}  // namespace kiv::editor
