/*
 * Runs the whole configurator loop against an in-memory terminal: bytes are queued as input, the
 * loop turns them into keys, draws frames and calls the save, and the tests then look at the
 * result, the app and the output. A loop that quits or saves returns an outcome, with a summary
 * only if it saved. When the queued input runs out, reading fails and the loop returns an error
 * while the app keeps its state, so several tests use this to stop midway and run the same app
 * again. Input must be queued before each run.
 */
#include "tools/tool_configurator_loop.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/screen_noting_terminal.h"
#include "support/tool_catalog_fixture.h"
#include "terminal/memory_terminal.h"

namespace kiv::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyModifier;

// The save records the tool flags of each attempt, in catalog order: ripgrep, yq, fd, bat. A
// failing attempt is recorded too, since the flags are stored before save_error is looked at.
struct ToolConfiguratorLoop : ::testing::Test {
  ToolConfiguratorApp app = make_tool_configurator_app(test_support::sample_model(), "/cfg/config.toml", "catalog.json", 5);
  terminal::MemoryTerminal screen{terminal::Size{100, 30}};
  std::vector<std::vector<bool>> saved_selections;
  std::optional<ToolConfiguratorError> save_error;

  SaveToolSelection save = [this](const std::filesystem::path&, const ToolConfiguratorModel& model,
                                  std::uint32_t) -> ToolConfiguratorResult<ToolSelectionSummary> {
    std::vector<bool> flags;
    for (const ToolChoice& choice : model.tools) flags.push_back(choice.selected);
    saved_selections.push_back(flags);
    if (save_error) return std::unexpected(*save_error);
    ToolSelectionSummary summary;
    summary.selected_tools = selected_tool_count(model);
    return summary;
  };
};

TEST_F(ToolConfiguratorLoop, KeysMoveToggleAndSaveThenTheTerminalIsRestored) {
  // j moves from ripgrep to fd and Space selects it, so the defaults ripgrep and bat become three
  // tools: {true, false, true, true}.
  screen.push_input("j");
  screen.push_input(" ");
  screen.push_input("S");
  auto outcome = run_tool_configurator(app, screen, save);
  // The error is read only if the assertion fails, since GoogleTest evaluates the streamed message
  // only then.
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->saved);
  EXPECT_EQ(outcome->saved->selected_tools, 3u);
  EXPECT_EQ(saved_selections, (std::vector<std::vector<bool>>{{true, false, true, true}}));
  // Raw mode and the alternate screen must both be left, or the user's shell would be unusable
  // after the configurator ends.
  EXPECT_FALSE(screen.in_raw_mode());
  EXPECT_FALSE(screen.screen().alternate_screen());
  EXPECT_EQ(screen.screen().unexpected_bytes(), 0u);
}

TEST_F(ToolConfiguratorLoop, TheLastFrameShowsTheToggle) {
  screen.push_input("j");
  screen.push_input(" ");
  screen.push_input("q");
  // The toggle left unsaved work, so q alone only opens the question; n answers it and ends the
  // loop.
  screen.push_input("n");
  // The frame drawn after the toggle carries its status line.
  auto outcome = run_tool_configurator(app, screen, save);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->saved);
  // The terminal keeps all output, so text from an earlier frame can still be found after the loop
  // has ended.
  EXPECT_NE(screen.output().find("fd selected in every profession view."), std::string::npos);
  EXPECT_TRUE(saved_selections.empty());
}

TEST_F(ToolConfiguratorLoop, APasteIsNoKeys) {
  // The markers are those of bracketed paste. Read as keys, the text between them would move,
  // toggle, save and quit, so an ignored paste leaves the cursor on row 1 and no save recorded.
  screen.push_input("\x1b[200~j sq\x1b[201~");
  screen.push_input("q");
  auto outcome = run_tool_configurator(app, screen, save);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->saved);
  EXPECT_TRUE(saved_selections.empty());
  EXPECT_EQ(app.row_index, 1u);
  // The text searched for is also the tail of "deselected in every profession view.", so this
  // rules out a toggle in either direction.
  EXPECT_EQ(screen.output().find("selected in every profession view."), std::string::npos);
}

TEST_F(ToolConfiguratorLoop, AFailedSaveStaysOpenAndQuitReturnsQuit) {
  save_error = ToolConfiguratorError{ToolConfiguratorError::ReleaseResolve{"tool 'bat'", "offline"}};
  screen.push_input("s");
  // The resize between the two keys checks that the loop carries on after an event that is not a
  // key.
  screen.push_resize(terminal::Size{90, 28});
  screen.push_input("\x11");  // Ctrl+Q acts as q
  auto outcome = run_tool_configurator(app, screen, save);
  ASSERT_TRUE(outcome);
  // No choice was changed, so Ctrl+Q quits without a question even though the save before it
  // failed.
  EXPECT_FALSE(outcome->saved);
  EXPECT_EQ(saved_selections.size(), 1u);
  EXPECT_NE(screen.output().find("Save failed: failed to resolve tool 'bat': offline"), std::string::npos);
  EXPECT_FALSE(screen.in_raw_mode());
}

// The raw terminal turns Ctrl-C into a byte, not a signal: it quits as q does, in the views
// and in the agent panel.
TEST_F(ToolConfiguratorLoop, CtrlCQuitsAsQDoes) {
  for (const bool agent_panel : {false, true}) {
    SCOPED_TRACE(agent_panel ? "agent panel" : "views");
    // Each pass needs its own app and terminal, because the first pass leaves its app no longer
    // running. The fixture's save is shared, so the check after the loop covers both passes.
    ToolConfiguratorApp fresh =
        make_tool_configurator_app(test_support::sample_model(), "/cfg/config.toml", "catalog.json", 5);
    terminal::MemoryTerminal terminal{terminal::Size{100, 30}};
    if (agent_panel) terminal.push_input("a");
    terminal.push_input("\x03");
    auto outcome = run_tool_configurator(fresh, terminal, save);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->saved);
    EXPECT_FALSE(fresh.running);
    EXPECT_FALSE(terminal.in_raw_mode());
  }
  EXPECT_TRUE(saved_selections.empty());
}

// Over unsaved choices every way to quit asks first, in the views and in the agent panel: the
// question stays open through keys that answer nothing, its cancel (c, or Ctrl-C, which quits
// everywhere else) leaves everything as it was, and n then quits without saving.
TEST_F(ToolConfiguratorLoop, QuittingOverUnsavedChoicesAsksFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> change;
    std::string quit;
    std::string cancel;
  };
  // Byte \x03 is Ctrl-C and \x11 is Ctrl-Q. Where both columns hold \x03, the same key first asks
  // to quit and then cancels the question.
  const std::vector<Case> cases = {
      {"q after a tool toggled", {"j", " "}, "q", "c"},
      {"Ctrl-C after a tool toggled", {"j", " "}, "\x03", "\x03"},
      {"Ctrl-Q after a tool toggled", {"j", " "}, "\x11", "C"},
      {"q in the agent panel after an agent toggled", {"a", " "}, "q", "c"},
      {"Ctrl-C in the agent panel after an agent toggled", {"a", " "}, "\x03", "\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolConfiguratorApp fresh =
        make_tool_configurator_app(test_support::sample_model(), "/cfg/config.toml", "catalog.json", 5);
    // Declared before the terminal that fills it, so that it outlives the terminal.
    std::vector<std::string> screens;
    test_support::ScreenNotingTerminal terminal{terminal::Size{100, 30}, screens};
    for (const std::string& key : c.change) terminal.push_input(key);
    terminal.push_input(c.quit);
    // x answers nothing, so the question must still be open when the input ends.
    terminal.push_input("x");
    auto asked = run_tool_configurator(fresh, terminal, save);
    ASSERT_FALSE(asked);  // the keys ran out with the question open
    EXPECT_TRUE(fresh.running);
    EXPECT_TRUE(fresh.quit_question_open);
    // The last frame, before the keys ran out.
    EXPECT_THAT(screens.back(), HasSubstr("Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel"));
    EXPECT_THAT(screens.back(), HasSubstr("─ Unsaved Changes ─"));
    EXPECT_THAT(screens.back(), HasSubstr("│  Save before quitting?  "));
    EXPECT_THAT(screens.back(), HasSubstr("│  [Y] Save & quit  [N] Discard & quit  [C] Cancel"));
    const std::vector<bool> chosen = choice_flags(fresh.model);

    // The second run takes up the same app with its question still open, so this key is an answer
    // and not a new command.
    terminal.push_input(c.cancel);
    auto cancelled = run_tool_configurator(fresh, terminal, save);
    // Cancelling does not end the loop; it fails here only because the input ran out again.
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(fresh.running);
    EXPECT_FALSE(fresh.quit_question_open);
    // The question's text was the status, so cancelling has to clear it along with the dialog.
    EXPECT_FALSE(fresh.status);
    EXPECT_THAT(screens.back(), Not(HasSubstr("Unsaved Changes")));
    EXPECT_EQ(choice_flags(fresh.model), chosen);

    // The choices are still unsaved after the cancel, so quitting asks a second time and n is
    // needed.
    terminal.push_input(c.quit);
    terminal.push_input("n");
    auto outcome = run_tool_configurator(fresh, terminal, save);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->saved);
    EXPECT_FALSE(terminal.inner().in_raw_mode());
  }
  EXPECT_TRUE(saved_selections.empty());
}

// y saves what is chosen, as s does: a save that goes through ends the loop with its summary;
// one that fails leaves the configurator open with its error, and the question comes again.
TEST_F(ToolConfiguratorLoop, YesToTheQuestionSaves) {
  save_error = ToolConfiguratorError{ToolConfiguratorError::ReleaseResolve{"tool 'bat'", "offline"}};
  for (const char* key : {"j", " ", "q", "y"}) screen.push_input(key);
  auto failed = run_tool_configurator(app, screen, save);
  // The failed save does not end the loop. The error returned here comes from the input running
  // out after y; the save's own error is shown on the screen instead.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(app.running);
  EXPECT_FALSE(app.quit_question_open);
  EXPECT_NE(screen.output().find("Save failed: failed to resolve tool 'bat': offline"), std::string::npos);

  save_error.reset();
  // The choices remain unsaved after the failure, so q brings the question back, and the capital Y
  // is accepted as y is.
  for (const char* key : {"q", "Y"}) screen.push_input(key);
  auto outcome = run_tool_configurator(app, screen, save);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->saved);
  EXPECT_EQ(outcome->saved->selected_tools, 3u);
  // Both attempts carry the same flags, which shows that the failure lost no choice.
  EXPECT_EQ(saved_selections, (std::vector<std::vector<bool>>{{true, false, true, true}, {true, false, true, true}}));
}

// Choices turned back to what the configurator opened with are no unsaved work.
TEST_F(ToolConfiguratorLoop, ChoicesTurnedBackQuitWithoutAsking) {
  // fd goes on and off again, then Pi does the same in the panel. What matters is whether the
  // choices differ from the opening ones, not whether something was toggled on the way.
  for (const char* key : {"j", " ", " ", "a", " ", " ", "q"}) screen.push_input(key);
  auto outcome = run_tool_configurator(app, screen, save);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->saved);
  EXPECT_EQ(screen.output().find("Unsaved changes."), std::string::npos);
}

TEST_F(ToolConfiguratorLoop, AReadFailureEndsTheLoopWithTheTerminalRestored) {
  screen.push_input("j");
  auto outcome = run_tool_configurator(app, screen, save);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "no more scripted input");
  EXPECT_FALSE(screen.in_raw_mode());
  // The key read before the failure has still taken effect: j moved the cursor from row 1 to row
  // 2.
  EXPECT_EQ(app.row_index, 2u);
}

// Control and c is the one special pair here: it becomes q, while Alt and c stays c. Space has its
// own code with character 0 instead of being a Character, and a key without a use, such as Enter,
// becomes Other.
TEST(ConfiguratorKeyReading, ModifiersAreDroppedAndLettersLowered) {
  using Code = ConfiguratorKey::Code;
  EXPECT_EQ(configurator_key(KeyEvent::of(U'q', KeyModifier::Control)), (ConfiguratorKey{Code::Character, U'q'}));
  EXPECT_EQ(configurator_key(KeyEvent::of(U'S')), (ConfiguratorKey{Code::Character, U's'}));
  EXPECT_EQ(configurator_key(KeyEvent::of(U'c', KeyModifier::Control)), (ConfiguratorKey{Code::Character, U'q'}));
  EXPECT_EQ(configurator_key(KeyEvent::of(U'c', KeyModifier::Alt)), (ConfiguratorKey{Code::Character, U'c'}));
  EXPECT_EQ(configurator_key(KeyEvent::of(U' ')), (ConfiguratorKey{Code::Space, 0}));
  EXPECT_EQ(configurator_key(KeyEvent::of(KeyCode::Left, KeyModifier::Shift)), (ConfiguratorKey{Code::Left, 0}));
  EXPECT_EQ(configurator_key(KeyEvent::of(KeyCode::Esc)), (ConfiguratorKey{Code::Esc, 0}));
  EXPECT_EQ(configurator_key(KeyEvent::of(KeyCode::Enter)), (ConfiguratorKey{Code::Other, 0}));
}

}  // namespace
}  // namespace kiv::tools
