/*
 * Draws the tool configurator into an in-memory cell buffer and compares it with expected rows of
 * text and cell styles. The fixture holds one `app` per test; tests change it with `press` or by
 * setting its fields, then call `draw`, and the cursor and scroll offset stay in `app` from one
 * draw to the next. `column_of`, `row_start` and `panel_row` turn a drawn row into a column or a
 * trimmed text, and `style_at` with `look` checks colours there. At 30 rows the header takes rows
 * 0 to 3, the profession box 4 to 6, the tool table 7 to 20, the details 21 to 28 and the footer
 * row 29.
 */
#include "tools/tool_configurator_render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sample_locks.h"
#include "support/tool_catalog_fixture.h"
#include "terminal/buffer.h"
#include "terminal/frame.h"
#include "terminal/text_width.h"
#include "tools/tool_configurator_keys.h"

namespace kiv::tools {
namespace {

using terminal::Buffer;
using terminal::CellStyle;
using terminal::Color;
using terminal::Modifier;
using terminal::Position;
using terminal::Rect;

// GoogleTest builds a new fixture object for each TEST_F, so a test may rewrite `app` or its model
// without touching the next test.
struct ToolConfiguratorRender : ::testing::Test {
  ToolConfiguratorApp app =
      make_tool_configurator_app(test_support::sample_model(), "/home/u/.config/kiv/config.toml", "catalog.json", 0);

  // Renders `app` as it stands now into a new buffer, so an earlier buffer never shows later key
  // presses: draw again after `press`.
  Buffer draw(int width, int height) {
    Buffer buffer(Rect{0, 0, width, height});
    terminal::Frame frame{buffer, std::nullopt};
    // Tests shrink or replace the model directly, so the cursor is clamped before it is used for
    // drawing, just as `press` does before it handles a key.
    clamp_configurator_cursor(app);
    render_tool_configurator(frame, app);
    return buffer;
  }
  // Sends one key through the real key handler. The last argument can stay null here because no
  // test in this file presses `s`, the save key.
  void press(ConfiguratorKey key) {
    clamp_configurator_cursor(app);
    handle_configurator_key(app, key, nullptr);
  }
};

/// The column where `text` starts in row `y`, counted in cells (-1 when absent).
int column_of(const Buffer& buffer, int y, const std::string& text) {
  // `find` gives a byte offset, but the styles are looked up by cell. A border glyph such as │ is
  // three bytes and one cell wide, so "General" in "│ General" is found at byte 4 while its column
  // is 2; measuring the text before it gives the column.
  std::string row = buffer.row_text(y);
  std::size_t at = row.find(text);
  if (at == std::string::npos) return -1;
  return terminal::text_width(row.substr(0, at));
}

/// Row `y` without its right border and the blanks before it.
std::string row_start(const Buffer& buffer, int y) {
  std::string row = buffer.row_text(y);
  // The border is a three-byte UTF-8 string, so it is dropped by its byte length, not as one char.
  // The left border stays in the result, and a row without a right border, such as the footer,
  // only loses its trailing blanks.
  if (row.ends_with("│")) row.resize(row.size() - std::string("│").size());
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

/// The agent panel's row `y`: from its check box to the panel's right border, without the
/// blanks before that border.
std::string panel_row(const Buffer& buffer, int y) {
  const std::string row = buffer.row_text(y);
  // Takes the first `[` of the whole row, so this works only on rows where the table behind the
  // panel shows no check box of its own. Rows 8 and 9 qualify: behind the panel they hold the
  // column titles and a heading. On row 10 the first `[` would be ripgrep's.
  const std::size_t start = row.find('[');
  if (start == std::string::npos) return {};
  // The border is searched from the check box onwards, since the table's and the panel's left
  // borders come earlier in the same row.
  std::string cell = row.substr(start, row.find("│", start) - start);
  while (!cell.empty() && cell.back() == ' ') cell.pop_back();
  return cell;
}

// A missing cell is recorded as a failure here. It can't stop the test, because GoogleTest's fatal
// assertions need a function returning void, so a style in a colour no test expects is returned
// and the caller's comparison fails too.
CellStyle style_at(const Buffer& buffer, int x, int y) {
  const terminal::Cell* cell = buffer.cell(Position{x, y});
  if (!cell) {
    ADD_FAILURE() << "no cell at " << x << "," << y;
    return CellStyle{Color::Magenta};
  }
  return cell->style;
}

// The expected style in short form: a check names only what differs from the terminal's default
// background and from plain text.
CellStyle look(Color fg, Color bg = Color::Reset, Modifier modifiers = Modifier::None) {
  return CellStyle{fg, bg, modifiers};
}

// The counts fit together: the tabs say 2 + 1 + 0 selected, yet the header says 2 tools, because
// ripgrep is listed under both General and Software Development, as row 24 shows.
TEST_F(ToolConfiguratorRender, AFullFrameRowByRow) {
  Buffer buffer = draw(100, 30);
  const std::vector<std::string> expected = {
      "╭─────────────────────────────── Choose Tools for Your KIV Sandbox ────────────────────────────────╮",
      "│ Config: /home/u/.config/kiv/config.toml    Catalog: catalog.json    Tools: 2    Agents: 0/2    [a│",
      "│ General (2/3)  Software Development (1/2)  Operations and DevOps (0/1)                           │",
      "╰──────────────────────────────────────────────────────────────────────────────────────────────────╯",
      "╭ Profession view ─────────────────────────────────────────────────────────────────────────────────╮",
      "│ Profession: General    Selected tools visible here: 2/3                                          │",
      "╰──────────────────────────────────────────────────────────────────────────────────────────────────╯",
      "╭ Tools by area ───────────────────────────────────────────────────────────────────────────────────╮",
      "│     Tool                     Default       Purpose                                               │",
      "│     ── Search                                                                                    │",
      "│[x]  ripgrep                  recommended   Fast search                                           │",
      "│[ ]  fd                                     Find files                                            │",
      "│     ── Viewing                                                                                   │",
      "│[x]  bat                      recommended   Cat with wings                                        │",
  };
  // Compares whole rows, right border included, so a shift by one cell anywhere in rows 0 to 13
  // fails. The rows further down are checked one by one below.
  for (std::size_t row = 0; row < expected.size(); ++row) {
    EXPECT_EQ(buffer.row_text(static_cast<int>(row)), expected[row]) << "row " << row;
  }
  EXPECT_EQ(buffer.row_text(21), "╭ Tool details ────────────────────────────────────────────────────────────────────────────────────╮");
  EXPECT_EQ(row_start(buffer, 22), "│ripgrep selected    recommended by default");
  EXPECT_EQ(row_start(buffer, 24), "│Appears in: General / Search; Software Development / Data");
  EXPECT_EQ(row_start(buffer, 29), "Choose image tools by profession; press `a` to choose agent CLIs.");

  // Borders and title colours, tabs, checkboxes, the highlighted row and the status line.
  EXPECT_EQ(style_at(buffer, 0, 0).fg, Color::Cyan);
  EXPECT_EQ(style_at(buffer, 0, 4).fg, Color::DarkGray);
  EXPECT_EQ(style_at(buffer, column_of(buffer, 1, "/home"), 1), look(Color::Yellow));
  // At 100 columns the border cuts the last hint of the header after `[a`, so that is all there is
  // to search for.
  EXPECT_EQ(style_at(buffer, column_of(buffer, 1, "[a"), 1), look(Color::Cyan));
  // The active profession's tab is shown inverted in cyan, whatever its counts; the partly
  // selected Software Development tab beside it is yellow.
  EXPECT_EQ(style_at(buffer, column_of(buffer, 2, "General"), 2), look(Color::Black, Color::Cyan, Modifier::Bold));
  EXPECT_EQ(style_at(buffer, column_of(buffer, 2, "Software"), 2), look(Color::Yellow));
  EXPECT_EQ(style_at(buffer, column_of(buffer, 5, "General"), 5), look(Color::Cyan, Color::Reset, Modifier::Bold));
  EXPECT_EQ(style_at(buffer, column_of(buffer, 8, "Tool"), 8), look(Color::DarkGray, Color::Reset, Modifier::Bold));
  EXPECT_EQ(style_at(buffer, column_of(buffer, 9, "──"), 9), look(Color::Cyan, Color::Reset, Modifier::Bold));
  EXPECT_EQ(style_at(buffer, 1, 10), look(Color::Black, Color::White));            // the cursor row
  EXPECT_EQ(style_at(buffer, column_of(buffer, 10, "Fast"), 10).bg, Color::White);
  // Column 1 is where the check box starts: yellow for the unselected fd, green for the selected
  // bat. ripgrep in row 10 is selected too, but there the highlight's black on white replaces the
  // green.
  EXPECT_EQ(style_at(buffer, 1, 11), look(Color::Yellow));
  EXPECT_EQ(style_at(buffer, 1, 13), look(Color::Green));
  EXPECT_EQ(style_at(buffer, column_of(buffer, 24, "General /"), 24), look(Color::Green));
  EXPECT_EQ(style_at(buffer, 0, 29), look(Color::Cyan));
}

TEST_F(ToolConfiguratorRender, AnOptionalToolAndAGreenTab) {
  press(ConfiguratorKey::from_character('j'));
  press(ConfiguratorKey{ConfiguratorKey::Code::Space, 0});  // fd: now all of General is selected
  // Changing the profession puts the cursor back on the first tool. After `l` and `h` it is on
  // ripgrep again, so the one `j` that follows reaches fd; had the old place been kept, it would
  // have reached bat.
  press(ConfiguratorKey::from_character('l'));
  press(ConfiguratorKey::from_character('h'));
  press(ConfiguratorKey::from_character('j'));
  // Leaves General before drawing, because an active tab has the highlight's colours and would
  // hide the green that means all its tools are selected.
  press(ConfiguratorKey::from_character('l'));
  Buffer buffer = draw(100, 30);
  EXPECT_EQ(style_at(buffer, column_of(buffer, 2, "General"), 2), look(Color::Green));
  press(ConfiguratorKey::from_character('h'));
  press(ConfiguratorKey::from_character('j'));
  buffer = draw(100, 30);
  // fd is selected now, but its Default column stays blank: that column tells what the catalog
  // recommends, not what was chosen.
  EXPECT_EQ(row_start(buffer, 11), "│[x]  fd                                     Find files");
  EXPECT_EQ(row_start(buffer, 22), "│fd selected    optional");
  EXPECT_EQ(style_at(buffer, column_of(buffer, 22, "optional"), 22), look(Color::DarkGray));
}

TEST_F(ToolConfiguratorRender, AToolEveryCommitNeedsShowsAsAlwaysInTheImage) {
  app = make_tool_configurator_app(test_support::sample_model(test_support::catalog_with_commit_tools()),
                                   "/home/u/.config/kiv/config.toml", "catalog.json", 0);
  // Three steps go from ripgrep over fd and bat to Git. The cursor moves from tool to tool and
  // passes the heading rows, so the drawn distance is longer: row 10 to row 15.
  for (int down = 0; down < 3; ++down) press(ConfiguratorKey{ConfiguratorKey::Code::Down, 0});
  Buffer buffer = draw(100, 30);
  EXPECT_EQ(row_start(buffer, 15), "│[x]  Git                      always        Version control");
  EXPECT_EQ(row_start(buffer, 16), "│[x]  OpenSSH client           always        ssh and scp, for git over SSH");
  EXPECT_EQ(row_start(buffer, 22), "│Git selected    always in the image: every sandbox commit needs it");
  EXPECT_EQ(style_at(buffer, column_of(buffer, 22, "always"), 22), look(Color::DarkGray));
}

TEST_F(ToolConfiguratorRender, ANarrowHeaderIsCutAtTheBorder) {
  // Of 40 columns 38 are left inside the borders. The header doesn't wrap what is too long, so the
  // tabs stay in row 2 and the rows below keep their places.
  Buffer buffer = draw(40, 30);
  EXPECT_EQ(buffer.row_text(1), "│ Config: /home/u/.config/kiv/config.to│");
  EXPECT_EQ(buffer.row_text(2), "│ General (2/3)  Software Development (│");
}

TEST_F(ToolConfiguratorRender, LongDetailsAreCutAtTheBottom) {
  // Changes ripgrep, the tool the cursor starts on, because the details box describes the tool
  // under the cursor. At 60 columns a line holds 58 characters, so 400 need seven lines, but only
  // rows 23 to 27 are free under the title line: 5 * 58 = 290 are shown and the rest is cut.
  app.model.tools[0].definition.description = std::string(400, 'x');
  Buffer buffer = draw(60, 30);
  EXPECT_EQ(buffer.row_text(22), "│ripgrep selected    recommended by default                │");
  EXPECT_EQ(buffer.row_text(23), "│" + std::string(58, 'x') + "│");
  EXPECT_EQ(buffer.row_text(27), "│" + std::string(58, 'x') + "│");
  // Builds the bottom border in a loop, since `std::string(58, c)` repeats a single char and ─
  // takes three bytes.
  EXPECT_EQ(buffer.row_text(28), "╰" + [] {
    std::string line;
    for (int i = 0; i < 58; ++i) line += "─";
    return line;
  }() + "╯");
}

TEST_F(ToolConfiguratorRender, TheTableScrollsToKeepTheCursorInView) {
  // Draws once before the keys, so that the second draw has to scroll a table that was already
  // shown from its top.
  Buffer buffer = draw(80, 22);  // the table gets 5 rows: a header and three rows inside borders
  press(ConfiguratorKey::from_character('j'));
  press(ConfiguratorKey::from_character('j'));
  buffer = draw(80, 22);
  // Border at row 7, header at 8, three visible rows from 9: fd, Viewing, bat.
  EXPECT_EQ(row_start(buffer, 9), "│[ ]  fd                                     Find files");
  EXPECT_EQ(row_start(buffer, 11), "│[x]  bat                      recommended   Cat with wings");
  EXPECT_EQ(style_at(buffer, 1, 11), look(Color::Black, Color::White));
  // Headings use up table rows too: bat is the fifth row after Search, ripgrep, fd and Viewing, so
  // with three rows visible the first two must scroll away. ripgrep's heading and ripgrep itself
  // are gone from view.
  EXPECT_GT(app.table_state.offset, 0u);
}

TEST_F(ToolConfiguratorRender, TheAgentPanelAndHelpOverlayTheBody) {
  press(ConfiguratorKey::from_character('a'));
  Buffer buffer = draw(80, 30);
  EXPECT_EQ(buffer.row_text(6), "╰──────╭─ Agent CLIs (persistent runtime volumes, not the base image) ─╮───────╯");
  EXPECT_EQ(buffer.row_text(7), "╭ Tools│     Agent CLI        Purpose                                  │───────╮");
  EXPECT_EQ(buffer.row_text(8), "│     T│[ ]  Pi               Minimal coding agent                     │       │");
  EXPECT_EQ(buffer.row_text(9), "│     ─│[ ]  Claude Code      Anthropic-style coding agent             │       │");
  // Outside the panel the table still shows through, cut at column 7. Inside, the row is blank
  // although ripgrep's line was drawn there first, so the panel has to clear its area before it
  // draws.
  EXPECT_EQ(buffer.row_text(10), "│[x]  r│                                                               │       │");
  EXPECT_EQ(style_at(buffer, 8, 7), look(Color::Reset, Color::Reset, Modifier::Bold));
  EXPECT_EQ(style_at(buffer, 8, 8), look(Color::Black, Color::White));
  EXPECT_EQ(style_at(buffer, 8, 9), look(Color::Yellow));
  EXPECT_EQ(buffer.row_text(29), "j/k agent  Space toggle  a/Esc close  d defaults  s save  q quit  ? help        ");
  EXPECT_EQ(style_at(buffer, 0, 29), look(Color::DarkGray));

  // The help opens on top of the panel without closing it: the panel's side borders stay visible
  // next to it, and the footer still lists the panel's keys.
  press(ConfiguratorKey::from_character('?'));
  buffer = draw(80, 30);
  EXPECT_EQ(buffer.row_text(7), "╭ Tools│  ╭───────────────────────── Help ──────────────────────────╮  │───────╮");
  EXPECT_EQ(buffer.row_text(8), "│     T│[ │Choose image tools and persistent agent CLI runtimes for │  │       │");
  EXPECT_EQ(buffer.row_text(9), "│     ─│[ │KIV.                                                     │  │       │");
  EXPECT_EQ(buffer.row_text(24), "│Appear╰──╰─────────────────────────────────────────────────────────╯──╯       │");
  EXPECT_EQ(buffer.row_text(29), "j/k agent  Space toggle  a/Esc close  d defaults  s save  q quit  ? help        ");
}

// Enabled agents the provider lock lacks: the configurator opens saying which ones a save pins
// (and which ones this catalog does not list), and the agent panel shows those chosen with
// the note before their purpose, in the warning colour.
TEST_F(ToolConfiguratorRender, ChosenAgentsTheLockLacksShowAsNotPinnedYet) {
  // A lock that pins claude alone. The sample catalog lists pi and claude, so an enabled pi can be
  // pinned by a save, while codex and gemini can't and get the second sentence of the notice.
  std::vector<LockedAgentProvider> claude_only;
  for (const LockedAgentProvider& entry : test_support::built_in_agent_providers()) {
    if (entry.agent == AgentKind::claude) claude_only.push_back(entry);
  }
  struct Case {
    const char* name;
    std::vector<AgentKind> enabled;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"one to pin",
       {AgentKind::pi, AgentKind::claude},
       "Not pinned yet: Pi (enabled, but the agent provider lock lacks it); `s` pins it."},
      {"one to pin, two the catalog lacks",
       {AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini},
       "Not pinned yet: Pi (enabled, but the agent provider lock lacks it); `s` pins it. Not in this catalog: codex, "
       "gemini (enabled, but the agent provider lock lacks them); a save takes them out of enabled_agents."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfiguratorStart start;
    start.enabled_agents = c.enabled;
    start.agent_providers = claude_only;
    app = make_tool_configurator_app(test_support::sample_model(test_support::sample_catalog_json(), start),
                                     "/home/u/.config/kiv/config.toml", "catalog.json", 0);
    // Stops here when there is no status, because the next lines dereference it.
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->text, c.status);
    EXPECT_EQ(app.status->level, StatusLevel::Warning);
    // The second notice is longer than 200 characters, so the buffer is made wide enough for the
    // footer to show it in its single row. The panel is checked at 100 columns again.
    Buffer buffer = draw(240, 30);
    EXPECT_EQ(row_start(buffer, 29), c.status);

    press(ConfiguratorKey::from_character('a'));
    buffer = draw(100, 30);
    EXPECT_EQ(panel_row(buffer, 8), "[x]  Pi               not pinned yet (a save pins it)  Minimal coding agent");
    EXPECT_EQ(panel_row(buffer, 9), "[x]  Claude Code      Anthropic-style coding agent");
    const int note = column_of(buffer, 8, "not pinned yet");
    // Row 8 is the panel's highlighted row, so only the foreground is compared; the note keeps its
    // yellow there.
    EXPECT_EQ(style_at(buffer, note, 8).fg, Color::Yellow);
  }

  // Every enabled agent pinned: the welcome, and no note.
  ConfiguratorStart pinned;
  pinned.enabled_agents = {AgentKind::claude};
  pinned.agent_providers = claude_only;
  app = make_tool_configurator_app(test_support::sample_model(test_support::sample_catalog_json(), pinned),
                                   "/home/u/.config/kiv/config.toml", "catalog.json", 0);
  EXPECT_EQ(app.status->text, CONFIGURATOR_WELCOME);
  EXPECT_FALSE(unpinned_agents_notice(app.model));
  press(ConfiguratorKey::from_character('a'));
  EXPECT_EQ(draw(100, 30).row_text(9).find("not pinned"), std::string::npos);
}

TEST_F(ToolConfiguratorRender, TheFooterShowsErrorsInRedAndHintsWithoutAStatus) {
  // Sets the status directly instead of making a save fail; the footer takes its text and colour
  // from this field alone.
  app.status = Status{"Save failed: boom", StatusLevel::Error};
  Buffer buffer = draw(100, 30);
  EXPECT_EQ(row_start(buffer, 29), "Save failed: boom");
  EXPECT_EQ(style_at(buffer, 0, 29), look(Color::Red));
  app.status.reset();
  buffer = draw(100, 30);
  EXPECT_EQ(row_start(buffer, 29),
            "h/l profession  j/k tool  Space toggle  a agents  d defaults  s save  q quit  ? help");
}

TEST_F(ToolConfiguratorRender, NoViewsSayNoGroupsAreLoaded) {
  // With no views there is no valid cursor position, so this also runs the clamping in `draw` on
  // an empty list. The message takes the place of the profession box, without a border, and the
  // tab row of the header stays blank.
  app.model.views.clear();
  Buffer buffer = draw(60, 20);
  EXPECT_EQ(row_start(buffer, 4), "No profession groups loaded.");
  EXPECT_EQ(style_at(buffer, 0, 4), look(Color::DarkGray));
  EXPECT_EQ(buffer.row_text(2), std::string("│") + std::string(58, ' ') + "│");
}

TEST(CenteredPercentArea, SplitsByPercentages) {
  // Fractions are cut off: 82% of 80 is 65.6, so 65 columns, and 78% of 25 is 19.5, so 19 rows.
  // The margins are percentages as well: 9% of 80 is 7.2, giving column 7, and 11% of 25 is 2.75,
  // giving row 4 + 2 = 6. Halving the unused rows, (25 - 19) / 2 = 3, would give row 7 instead.
  // The agent panel above is drawn at this place.
  EXPECT_EQ(centered_percent_area(82, 78, Rect{0, 4, 80, 25}), (Rect{7, 6, 65, 19}));
  EXPECT_EQ(centered_percent_area(100, 100, Rect{0, 0, 10, 10}), (Rect{0, 0, 10, 10}));
}

}  // namespace
}  // namespace kiv::tools
