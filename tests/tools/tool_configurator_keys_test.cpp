/*
 * Feeds key presses straight to the configurator's key handler, with no terminal and no real save,
 * and checks the app state they leave behind. The fixture joins an app over the sample catalog
 * with a save that counts its calls; press sends the keys through the handler, which changes the
 * cursor, the choices, the status and, on a save, the summary. GoogleTest builds the fixture anew
 * for each test, so toggles and counts do not carry over.
 */
#include "tools/tool_configurator_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tool_catalog_fixture.h"

namespace kiv::tools {
namespace {

using Code = ConfiguratorKey::Code;

ConfiguratorKey key(Code code) { return ConfiguratorKey{code, 0}; }
ConfiguratorKey letter(char32_t character) { return ConfiguratorKey::from_character(character); }

/// The app over the sample catalog and a save that records its calls and answers as told.
struct ToolConfiguratorKeys : ::testing::Test {
  // The path and the age of 30 must match what the save below expects, since the handler passes
  // both on from the app.
  ToolConfiguratorApp app = make_tool_configurator_app(test_support::sample_model(), "/home/u/config.toml", "catalog.json", 30);
  int saves = 0;
  std::optional<ToolConfiguratorError> save_error;
  // Captures this, so a test can set save_error after construction and the next save sees it. The
  // checks inside are EXPECT because ASSERT returns void, which a lambda with a result cannot do.
  SaveToolSelection save = [this](const std::filesystem::path& path, const ToolConfiguratorModel& model,
                                  std::uint32_t age) -> ToolConfiguratorResult<ToolSelectionSummary> {
    // Counted before the error is returned, so a failed attempt also counts as a save.
    ++saves;
    EXPECT_EQ(path, "/home/u/config.toml");
    EXPECT_EQ(age, 30u);
    if (save_error) return std::unexpected(*save_error);
    ToolSelectionSummary summary;
    summary.selected_tools = selected_tool_count(model);
    return summary;
  };

  void press(const std::vector<ConfiguratorKey>& keys) {
    for (const ConfiguratorKey& pressed : keys) {
      // The clamp runs before the key and not after it, so the positions a test checks are those
      // the handler itself left, not ones repaired afterwards.
      clamp_configurator_cursor(app);
      handle_configurator_key(app, pressed, save);
    }
  }
  // An absent status reads as "(none)", so a test can compare it without dereferencing an empty
  // optional.
  std::string status() const { return app.status ? app.status->text : "(none)"; }
};

// Rows 0 and 3 are dividers, so the cursor goes 1, 2, 4 on the way down and 4, 2, 1 on the way up.
// The third k has no row to go to and stays on 1.
TEST_F(ToolConfiguratorKeys, RowsSkipDividersAndStopAtTheEnds) {
  // General: Search | ripgrep, fd | Viewing | bat
  press({key(Code::Down)});
  EXPECT_EQ(app.row_index, 2u);
  press({letter('j')});
  EXPECT_EQ(app.row_index, 4u);
  EXPECT_EQ(app.table_state.selected, 4u);
  // A move that succeeds clears the status, here the hint the app opened with. A move stopped at
  // the end changes nothing, so the text set next has to survive.
  EXPECT_EQ(status(), "(none)");
  app.status = Status{"kept", StatusLevel::Info};
  press({key(Code::Down)});
  EXPECT_EQ(app.row_index, 4u);
  EXPECT_EQ(status(), "kept");
  press({letter('k'), letter('k'), letter('k')});
  EXPECT_EQ(app.row_index, 1u);
}

TEST_F(ToolConfiguratorKeys, ViewsChangeWithoutWrapping) {
  // j first puts the cursor on row 2, so row 1 after the change of view shows that the cursor
  // starts again at the new view's first tool.
  press({letter('j'), key(Code::Right)});
  EXPECT_EQ(app.view_index, 1u);
  EXPECT_EQ(app.row_index, 1u);
  EXPECT_EQ(status(), "(none)");
  // With three views, L reaches the last one, index 2, and l finds nowhere further to go.
  press({letter('L'), letter('l')});
  EXPECT_EQ(app.view_index, 2u);
  app.status = Status{"kept", StatusLevel::Info};
  press({key(Code::Right)});
  EXPECT_EQ(app.view_index, 2u);
  EXPECT_EQ(status(), "kept");
  press({letter('h'), key(Code::Left), key(Code::Left)});
  EXPECT_EQ(app.view_index, 0u);
}

// A tool has one choice in the model however many views list it. Turning ripgrep off in General
// therefore drops the count of view 1 to 0, although no key was pressed there.
TEST_F(ToolConfiguratorKeys, SpaceTogglesTheToolInEveryView) {
  press({key(Code::Space)});
  EXPECT_FALSE(app.model.tools[0].selected);
  EXPECT_TRUE(app.model.tools[0].touched);
  EXPECT_EQ(status(), "ripgrep deselected in every profession view.");
  EXPECT_EQ(selected_tools_in_view(app.model, 1), 0u);
  press({key(Code::Right), letter('j'), key(Code::Space)});  // ripgrep again, under Data
  EXPECT_TRUE(app.model.tools[0].selected);
  EXPECT_EQ(status(), "ripgrep selected in every profession view.");
}

TEST_F(ToolConfiguratorKeys, AToolEveryCommitNeedsStaysSelectedAndSaysWhy) {
  app = make_tool_configurator_app(test_support::sample_model(test_support::catalog_with_commit_tools()),
                                   "/home/u/config.toml", "catalog.json", 30);
  // General: Search | ripgrep, fd | Viewing | bat | Commits | git, openssh
  press({key(Code::Down), key(Code::Down), key(Code::Down)});
  ASSERT_EQ(app.row_index, 6u);
  press({key(Code::Space)});
  EXPECT_TRUE(app.model.tools[4].selected);
  EXPECT_EQ(status(), "Git stays selected: every sandbox commit needs it, so every image installs it.");
  press({key(Code::Down), key(Code::Space)});
  EXPECT_TRUE(app.model.tools[5].selected);
  EXPECT_EQ(status(), "OpenSSH client stays selected: every sandbox commit needs it, so every image installs it.");
  // Restoring the defaults keeps git, which the catalog does not recommend.
  press({letter('d')});
  EXPECT_TRUE(app.model.tools[4].selected);
  press({letter('s')});
  ASSERT_TRUE(app.summary);
  // The recommended ripgrep and bat plus the two fixed tools, git and openssh, make four.
  EXPECT_EQ(app.summary->selected_tools, 4u);
}

TEST_F(ToolConfiguratorKeys, TheAgentPanelRoutesKeys) {
  press({letter('a')});
  EXPECT_TRUE(app.agent_panel_open);
  EXPECT_EQ(status(), "(none)");
  // Opening the panel only moves the focus; an agent counts as touched once Space toggles it.
  EXPECT_FALSE(app.model.agents[0].touched);
  press({key(Code::Space)});
  EXPECT_TRUE(app.model.agents[0].selected);
  EXPECT_TRUE(app.model.agents[0].touched);
  EXPECT_EQ(status(), "Pi selected.");
  // There are two agents, so the second j stays on index 1. The first already cleared the toggle's
  // status.
  press({letter('j'), letter('j')});
  EXPECT_EQ(app.agent_index, 1u);
  EXPECT_EQ(status(), "(none)");
  // Left and l do not reach the views while the panel is open, so the view stays at 0.
  press({key(Code::Left), letter('l')});
  EXPECT_EQ(app.view_index, 0u);
  // Esc closes the panel first and leaves the app running; it takes a second Esc to quit.
  press({key(Code::Esc)});
  EXPECT_FALSE(app.agent_panel_open);
  EXPECT_TRUE(app.running);
  // Esc in the views quits as q does, asking first over the agent chosen.
  press({key(Code::Esc)});
  EXPECT_TRUE(app.running);
  EXPECT_TRUE(app.quit_question_open);
  EXPECT_EQ(status(), "Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel");
  EXPECT_EQ(app.status->level, StatusLevel::Warning);
  // The configurator's own keys wait while the question is open.
  press({letter('s'), letter('q'), key(Code::Space)});
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(app.model.agents[0].selected);
  EXPECT_TRUE(app.quit_question_open);
  // The question takes the raw terminal event rather than a ConfiguratorKey, because the mapping
  // to ConfiguratorKey turns Ctrl-C into q and the question must tell them apart.
  answer_quit_question(app, terminal::KeyEvent::of(U'n'), save);
  EXPECT_FALSE(app.running);
  EXPECT_EQ(saves, 0);
}

TEST_F(ToolConfiguratorKeys, HelpSwallowsTheNextKey) {
  press({letter('?')});
  EXPECT_TRUE(app.help_visible);
  // This q only closes the help. The next one quits without a question, since nothing was changed.
  press({letter('q')});
  EXPECT_FALSE(app.help_visible);
  EXPECT_TRUE(app.running);
  press({letter('q')});
  EXPECT_FALSE(app.running);
}

TEST_F(ToolConfiguratorKeys, CapitalAndControlLettersActAsTheLetter) {
  // The key reader drops Ctrl and Alt; Ctrl+C arrives as c, which has no binding.
  press({letter('c')});
  EXPECT_TRUE(app.running);
  press({letter('S')});
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(app.running);
  ASSERT_TRUE(app.summary);
  // Nothing was toggled, so the saved count is the two defaults, ripgrep and bat.
  EXPECT_EQ(app.summary->selected_tools, 2u);
}

// The defaults are the tools': the agents stay as they were chosen, each one enabled by hand
// (pi here, claude not).
TEST_F(ToolConfiguratorKeys, RestoringDefaultsTouchesEveryToolAndNoAgent) {
  // Turns ripgrep off, opens the panel, turns Pi on and restores the defaults from inside the
  // panel, which stays open.
  press({key(Code::Space), letter('a'), key(Code::Space), letter('d')});
  EXPECT_EQ(status(), "Restored the catalog's recommended tool selection.");
  EXPECT_TRUE(app.model.tools[0].selected);
  for (const ToolChoice& choice : app.model.tools) {
    // Restoring marks even the tools whose value did not change, such as bat, which was on
    // already.
    EXPECT_TRUE(choice.touched);
    EXPECT_EQ(choice.selected, choice.definition.default_selected);
  }
  ASSERT_EQ(app.model.agents.size(), 2u);
  EXPECT_TRUE(app.model.agents[0].selected);
  EXPECT_FALSE(app.model.agents[1].selected);
  EXPECT_FALSE(app.model.agents[1].touched);
  EXPECT_TRUE(app.agent_panel_open);
}

TEST_F(ToolConfiguratorKeys, AFailedSaveKeepsEverythingAndShowsTheError) {
  save_error = ToolConfiguratorError{ToolConfiguratorError::ReleaseResolve{"tool 'bat'", "example/bat: offline"}};
  // The deselected ripgrep is the change that must outlive the failure, so that the user can try
  // again without choosing anew.
  press({key(Code::Space), letter('s')});
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(app.running);
  EXPECT_FALSE(app.summary);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->text, "Save failed: failed to resolve tool 'bat': example/bat: offline");
  EXPECT_EQ(app.status->level, StatusLevel::Error);
  EXPECT_FALSE(app.model.tools[0].selected);
  EXPECT_TRUE(app.model.tools[0].touched);
}

}  // namespace
}  // namespace kiv::tools
