// Widgets rendered into buffers of chosen sizes, compared row by row and by style.
#include <gtest/gtest.h>

#include "terminal/block.h"
#include "terminal/list.h"
#include "terminal/overlay.h"
#include "terminal/paragraph.h"
#include "terminal/table.h"

namespace kiv::terminal {
namespace {

using Rows = std::vector<std::string>;

TEST(BlockWidget, DrawsRoundedBordersWithATitle) {
  Buffer buffer(Rect{0, 0, 12, 4});
  const Block block = Block::bordered().titled(" Tools ").with_border_style(fg(Color::Cyan));
  block.render(buffer.area(), buffer);
  // The title starts right after the corner, and the rest of the top row stays border. The inner
  // area loses one cell on each side, so 12 by 4 becomes 10 by 2 at (1, 1).
  EXPECT_EQ(buffer.row_texts(), (Rows{"╭ Tools ───╮", "│          │", "│          │", "╰──────────╯"}));
  EXPECT_EQ(buffer.cell({0, 0})->style.fg, Color::Cyan);
  EXPECT_EQ(buffer.cell({2, 0})->style.fg, Color::Cyan);  // the title takes the border's look
  EXPECT_EQ(buffer.cell({5, 1})->style.fg, Color::Reset);
  EXPECT_EQ(block.inner(buffer.area()), (Rect{1, 1, 10, 2}));
}

TEST(BlockWidget, CentresAndCutsTitles) {
  Buffer buffer(Rect{0, 0, 10, 2});
  Block::bordered().titled_centered(Line(" Help ", fg(Color::Yellow))).render(buffer.area(), buffer);
  // Eight cells lie between the corners and the title takes six, which leaves one border cell on
  // each side. The title's own yellow wins over the border's look.
  EXPECT_EQ(buffer.row_text(0), "╭─ Help ─╮");
  EXPECT_EQ(buffer.cell({3, 0})->style.fg, Color::Yellow);
  Buffer narrow(Rect{0, 0, 6, 2});
  Block::bordered().titled(" Choose Tools ").render(narrow.area(), narrow);
  // Four cells lie between the corners, so the title is cut to " Cho" and both corners stay.
  EXPECT_EQ(narrow.row_text(0), "╭ Cho╮");
  EXPECT_EQ(narrow.row_text(1), "╰────╯");
}

TEST(ParagraphWidget, CutsLinesAtTheRightEdgeWithoutWrap) {
  Buffer buffer(Rect{0, 0, 8, 2});
  Paragraph({Line({Span(" Config: "), Span("/home/u/x", fg(Color::Yellow))})}).render(buffer.area(), buffer);
  // The first span has nine cells for a row of eight, so the path after it is not reached. Without
  // wrapping, the cut text does not move to the second row.
  EXPECT_EQ(buffer.row_texts(), (Rows{" Config:", "        "}));
}

TEST(ParagraphWidget, WrapsAtWordsAndTrimsContinuationRows) {
  Buffer buffer(Rect{0, 0, 10, 5});
  const Paragraph paragraph =
      Paragraph({Line("Appears in: Backend / Databases; Data"), Line("")}).wrapped(Wrap{true});
  paragraph.render(buffer.area(), buffer);
  // "Appears in:" needs 11 cells and breaks after "Appears"; "in: Backend" needs 11 as well.
  // "Databases;" fills its row exactly. The empty second line would be a sixth row and falls below
  // the area.
  EXPECT_EQ(buffer.row_texts(), (Rows{"Appears   ", "in:       ", "Backend / ", "Databases;", "Data      "}));
}

TEST(ParagraphWidget, BreaksWordsWiderThanTheRowAndKeepsStyles) {
  Buffer buffer(Rect{0, 0, 4, 3});
  const Paragraph paragraph =
      Paragraph({Line({Span("ab", fg(Color::Cyan)), Span("cdefg", fg(Color::Green))})}).wrapped();
  paragraph.render(buffer.area(), buffer);
  // The two spans touch without a blank, so they form one word of seven cells. It is broken after
  // four, and "c" keeps the green of its span though it shares a row with the cyan "ab".
  EXPECT_EQ(buffer.row_texts(), (Rows{"abcd", "efg ", "    "}));
  EXPECT_EQ(buffer.cell({1, 0})->style.fg, Color::Cyan);
  EXPECT_EQ(buffer.cell({2, 0})->style.fg, Color::Green);
  EXPECT_EQ(buffer.cell({0, 1})->style.fg, Color::Green);
}

TEST(ParagraphWidget, CutsOffRowsBelowTheAreaInsideItsBlock) {
  Buffer buffer(Rect{0, 0, 8, 4});
  const Paragraph paragraph = Paragraph({"one", "two", "three"}).with_block(Block::bordered());
  paragraph.render(buffer.area(), buffer);
  // The borders take two of the four rows, so "three" is cut off instead of overwriting the bottom
  // border.
  EXPECT_EQ(buffer.row_texts(), (Rows{"╭──────╮", "│one   │", "│two   │", "╰──────╯"}));
}

TEST(ParagraphWidget, WrapsWideCharactersWhole) {
  // Two wide characters need four cells, so each row of three holds one and leaves a cell unused.
  EXPECT_EQ(wrap_line(Line("漢字漢"), 3, true).size(), 3u);
  const auto rows = wrap_line(Line("a  b"), 2, false);
  ASSERT_EQ(rows.size(), 2u);
  // The break falls between the two blanks. The second one opens the next row and stays there
  // unless trimming is asked for.
  EXPECT_EQ(rows[1].plain_text(), " b");
  EXPECT_EQ(wrap_line(Line("a  b"), 2, true)[1].plain_text(), "b");
}

TEST(ParagraphWidget, AlignsLines) {
  Buffer buffer(Rect{0, 0, 7, 2});
  Paragraph({Line("ab").aligned(Alignment::Center), Line("ab").aligned(Alignment::Right)}).render(buffer.area(),
                                                                                                   buffer);
  // Five cells are free. Centring halves that and rounds down, so two go before the text and three
  // after it.
  EXPECT_EQ(buffer.row_texts(), (Rows{"  ab   ", "     ab"}));
}

TEST(ListWidget, DrawsFromTheTopWithoutState) {
  Buffer buffer(Rect{0, 0, 6, 2});
  List list({Line("  one"), Line("  two"), Line("  three")});
  list.highlight_style = fg(Color::Black).with_bg(Color::White);
  list.render(buffer.area(), buffer);
  EXPECT_EQ(buffer.row_texts(), (Rows{"  one ", "  two "}));
  // Without a state there is no selection, so the highlight style set above is not used.
  EXPECT_EQ(buffer.cell({0, 0})->style, CellStyle{});
}

TEST(ListWidget, HighlightsAndScrollsToTheSelection) {
  Buffer buffer(Rect{0, 0, 4, 2});
  List list({Line("a"), Line("b"), ListItem(Line("c"), fg(Color::Green))});
  list.highlight_style = fg(Color::Black).with_bg(Color::White);
  // The selected index comes first, then the offset. Rendering writes the offset back, so the
  // caller has to keep the state between frames for the scrolling to carry on.
  ListState state{2, 0};
  list.render(buffer.area(), buffer, state);
  // Item 2 does not fit in two rows counted from 0, so the list moves by just one, to items 1 and
  // 2.
  EXPECT_EQ(state.offset, 1u);
  EXPECT_EQ(buffer.row_texts(), (Rows{"b   ", "c   "}));
  // The highlight covers the full row, blank cells included, and replaces the item's own green.
  EXPECT_EQ(buffer.cell({3, 1})->style, (CellStyle{Color::Black, Color::White, Modifier::None}));
  EXPECT_EQ(buffer.cell({0, 0})->style, CellStyle{});
  state.selected = 0;
  list.render(buffer.area(), buffer, state);
  EXPECT_EQ(state.offset, 0u);
}

// Builds a fresh table for each render. The second row mimics a section heading with a text in the
// middle column alone; it counts as an ordinary row for offsets and selection.
Table tool_table() {
  Table table;
  table.header = Row{{"", "Tool", "Default"}, fg(Color::DarkGray).with(Modifier::Bold)};
  table.widths = {Constraint::length(4), Constraint::length(6), Constraint::min(3)};
  table.rows = {
      Row{{Line("[x]", fg(Color::Green)), "git", "recommended"}},
      Row{{"", Line("── VCS ", fg(Color::Cyan)), ""}},
      Row{{Line("[ ]", fg(Color::Yellow)), "jq", ""}},
      Row{{Line("[ ]", fg(Color::Yellow)), "ripgrep-all", ""}},
  };
  table.highlight_style = fg(Color::Black).with_bg(Color::White);
  table.block = Block::bordered();
  return table;
}

TEST(TableWidget, DrawsHeaderColumnsAndCutsCells) {
  Buffer buffer(Rect{0, 0, 18, 7});
  tool_table().render(buffer.area(), buffer);
  // The border leaves 16 cells: 4 and 6 for the fixed columns, 1 for each of the two gaps, and the
  // remaining 4 for the last column. "Default" is cut to "Defa" and "ripgrep-all" to six cells.
  EXPECT_EQ(buffer.row_texts(), (Rows{
                                    "╭────────────────╮",
                                    "│     Tool   Defa│",
                                    "│[x]  git    reco│",
                                    "│     ── VCS     │",
                                    "│[ ]  jq         │",
                                    "│[ ]  ripgre     │",
                                    "╰────────────────╯",
                                }));
  EXPECT_EQ(buffer.cell({6, 1})->style, (CellStyle{Color::DarkGray, Color::Reset, Modifier::Bold}));
  EXPECT_EQ(buffer.cell({1, 2})->style.fg, Color::Green);
}

TEST(TableWidget, HighlightsTheSelectedRowAndKeepsItInView) {
  Buffer buffer(Rect{0, 0, 18, 5});
  TableState state{3, 0};
  tool_table().render(buffer.area(), buffer, state);
  // Two borders and the header leave two of the five rows, so showing row 3 needs offset 2.
  EXPECT_EQ(state.offset, 2u);
  EXPECT_EQ(buffer.row_texts(), (Rows{
                                    "╭────────────────╮",
                                    "│     Tool   Defa│",
                                    "│[ ]  jq         │",
                                    "│[ ]  ripgre     │",
                                    "╰────────────────╯",
                                }));
  state.selected = 2;
  // Removes the last frame's cells, so that the checks below see just what this render draws.
  buffer.reset();
  tool_table().render(buffer.area(), buffer, state);
  // Row 2 is already in view, so the offset stays. It changes when the selection would leave the
  // visible rows.
  EXPECT_EQ(state.offset, 2u);
  // The whole selected row is black on white, the checkbox's own colour included.
  for (int x = 1; x < 17; ++x) {
    EXPECT_EQ(buffer.cell({x, 2})->style, (CellStyle{Color::Black, Color::White, Modifier::None})) << x;
  }
  EXPECT_EQ(buffer.cell({1, 3})->style, (CellStyle{Color::Yellow, Color::Reset, Modifier::None}));
  state.selected = 0;
  buffer.reset();
  tool_table().render(buffer.area(), buffer, state);
  EXPECT_EQ(state.offset, 0u);
  EXPECT_EQ(buffer.row_text(2), "│[x]  git    reco│");
}

TEST(TableWidget, SupportsTablesWithoutSpacing) {
  Buffer buffer(Rect{0, 0, 12, 1});
  Table table;
  table.column_spacing = 0;
  table.widths = {Constraint::length(5), Constraint::length(3), Constraint::min(1), Constraint::length(3)};
  table.rows = {Row{{"  key", " = ", "value", Line(" [G]", fg(Color::DarkGray))}}};
  table.render(buffer.area(), buffer);
  // With no gaps the fixed columns take 5 + 3 + 3 = 11 of the 12 cells. The flexible column is
  // left with its minimum of 1 and shows "v".
  EXPECT_EQ(buffer.row_text(0), "  key = v [G");
}

TEST(Overlay, ClearsItsAreaAndDrawsTheDialogBlock) {
  Buffer buffer(Rect{0, 0, 12, 5});
  for (int y = 0; y < 5; ++y) buffer.set_string(0, y, "xxxxxxxxxxxx", fg(Color::Red));
  const Rect inner =
      draw_overlay(centered(buffer.area(), 8, 3), Block::bordered().titled_centered(" Q ").with_border_style(
                                                      fg(Color::Yellow)),
                   buffer);
  // Centring 8 by 3 in 12 by 5 gives the corner (2, 1), and the border moves the inner area one
  // cell further in.
  EXPECT_EQ(inner, (Rect{3, 2, 6, 1}));
  EXPECT_EQ(buffer.row_texts(),
            (Rows{"xxxxxxxxxxxx", "xx╭─ Q ──╮xx", "xx│      │xx", "xx╰──────╯xx", "xxxxxxxxxxxx"}));
  // The cell had a red "x". Both the letter and its style must be gone, or the dialog would show
  // what lies under it.
  EXPECT_EQ(buffer.cell({4, 2})->style, CellStyle{});
  EXPECT_EQ(buffer.cell({2, 1})->style.fg, Color::Yellow);
}

}  // namespace
}  // namespace kiv::terminal
