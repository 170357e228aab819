/*
 * Checks how the configurator's model is built from a catalog and an existing configuration, and
 * how an app is opened and its cursor kept valid over that model. A start state holds what the
 * configuration had: packages and locks that may be absent, enabled agents and carried locks.
 * Those decide which tools begin selected, and the view helpers then derive rows, counts and
 * places from the result. The helpers take JSON, so a test can alter the sample catalog before it
 * is read.
 */
#include "tools/tool_configurator_model.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/tool_catalog_fixture.h"
#include "sandbox_tools/tool_download_lock_json.h"
#include "tools/tool_configurator_app.h"

namespace kiv::tools {
namespace {

using nlohmann::ordered_json;

// Goes through text and the catalog reader rather than building the structs by hand, so a test
// catalog has to be readable just as a file's would.
ToolCatalog catalog_from(const ordered_json& json) {
  auto catalog = read_tool_catalog(json.dump());
  EXPECT_TRUE(catalog) << catalog.error().display();
  return *catalog;
}

// The default start has neither packages nor locks, which means no selection was ever made. The
// model is moved out of the result, not copied.
ToolConfiguratorModel model_from(const ordered_json& json, ConfiguratorStart start = {}) {
  auto model = build_configurator_model(catalog_from(json), std::move(start));
  EXPECT_TRUE(model) << model.error().display();
  return std::move(*model);
}

// One flag per tool in catalog order, so {true, false, false, true} means ripgrep and bat of
// ripgrep, yq, fd and bat.
std::vector<bool> selections(const ToolConfiguratorModel& model) {
  std::vector<bool> flags;
  for (const ToolChoice& choice : model.tools) flags.push_back(choice.selected);
  return flags;
}

TEST(ToolConfiguratorModel, WithoutASelectionEveryToolStartsAtItsDefault) {
  ToolConfiguratorModel model = model_from(test_support::sample_catalog_json(), ConfiguratorStart{std::nullopt, std::nullopt, {AgentKind::claude}, {}});
  EXPECT_EQ(selections(model), (std::vector<bool>{true, false, false, true}));
  // Starting values do not count as touched; only a user's action or a restore of the defaults
  // sets that flag.
  for (const ToolChoice& choice : model.tools) EXPECT_FALSE(choice.touched);
  EXPECT_TRUE(model.existing_tool_locks.empty());
  EXPECT_FALSE(model.current_dnf_packages);
}

TEST(ToolConfiguratorModel, WithoutASelectionTheCarriedLockAlsoSelectsItsDownloadTools) {
  ConfiguratorStart start;
  // fd (a download) is in the carried lock; so is an id named like the package tool yq, which
  // a lock entry cannot select.
  start.carried_tool_locks = {test_support::locked_download("fd", "fd", "0.1.0"),
                              test_support::locked_download("yq", "yq", "0.1.0")};
  ToolConfiguratorModel model = model_from(test_support::sample_catalog_json(), start);
  // The defaults ripgrep and bat stay on and the carried lock adds fd. yq stays off, because a
  // package tool is not selected by a lock entry.
  EXPECT_EQ(selections(model), (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(model.existing_tool_locks, start.carried_tool_locks);
  // Carried locks are no selection of their own, so the package list stays absent rather than
  // becoming empty.
  EXPECT_FALSE(model.current_dnf_packages);
}

TEST(ToolConfiguratorModel, WithASelectionPackagesAndLockIdsDecide) {
  ConfiguratorStart start;
  // yq is only partly configured, so it starts deselected; fd is pinned at another version.
  start.current_dnf_packages = std::vector<std::string>{"ripgrep", "yq"};
  start.current_tool_locks = std::vector<LockedToolDownload>{test_support::locked_download("fd", "fd", "0.1.0")};
  ToolConfiguratorModel model = model_from(test_support::sample_catalog_json(), start);
  // Once a selection exists the defaults no longer count: bat is recommended but not configured,
  // so it starts off. The lock selects fd by its id, whatever version it pins.
  EXPECT_EQ(selections(model), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(model.existing_tool_locks.size(), 1u);
  EXPECT_EQ(model.current_dnf_packages, (std::vector<std::string>{"ripgrep", "yq"}));
}

TEST(ToolConfiguratorModel, AnEmptyLockListAloneCountsAsASelection) {
  ConfiguratorStart start;
  // An engaged but empty list differs from an absent one. It means that the user chose nothing, so
  // even the recommended ripgrep and bat start off.
  start.current_tool_locks = std::vector<LockedToolDownload>{};
  ToolConfiguratorModel model = model_from(test_support::sample_catalog_json(), start);
  EXPECT_EQ(selections(model), (std::vector<bool>{false, false, false, false}));
}

TEST(ToolConfiguratorModel, TheToolsEveryCommitNeedsStartSelectedWhateverTheConfigurationHeld) {
  // Tools: ripgrep, yq, fd, bat, git (not recommended), openssh.
  const ordered_json catalog = test_support::catalog_with_commit_tools();
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> packages;
    std::vector<bool> selected;
  };
  // Without a selection the defaults apply, so bat is on; with only ripgrep listed, bat is off. In
  // both cases the last two flags, git and openssh, are on although neither configuration names
  // them.
  const Case cases[] = {
      {"no selection yet", std::nullopt, {true, false, false, true, true, true}},
      {"a selection without them", std::vector<std::string>{"ripgrep"}, {true, false, false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfiguratorStart start;
    start.current_dnf_packages = c.packages;
    EXPECT_EQ(selections(model_from(catalog, start)), c.selected);
  }
  ToolConfiguratorModel model = model_from(catalog);
  std::vector<bool> fixed;
  for (const ToolChoice& choice : model.tools) fixed.push_back(is_fixed_tool(choice.definition));
  EXPECT_EQ(fixed, (std::vector<bool>{false, false, false, false, true, true}));

  // A tool of git with another package stays an ordinary choice, which a list saved without
  // git (the image has it anyway) still holds.
  ordered_json lfs = test_support::sample_catalog_json();
  // Appended after the four sample tools, so it becomes tools[4]. It needs both git and git-lfs,
  // while the configured list below holds only git-lfs.
  lfs["tools"].push_back({{"id", "git-lfs"},
                          {"name", "Git LFS"},
                          {"description", "Large files in git"},
                          {"default", false},
                          {"dnf_packages", {"git", "git-lfs"}}});
  lfs["groups"][0]["subcategories"][1]["tools"].push_back("git-lfs");
  ConfiguratorStart start;
  start.current_dnf_packages = std::vector<std::string>{"git-lfs"};
  ToolConfiguratorModel with_lfs = model_from(lfs, start);
  // The missing git is not held against the tool, so it still counts as configured. Without that,
  // a saved choice of it would come back deselected.
  EXPECT_EQ(selections(with_lfs), (std::vector<bool>{false, false, false, false, true}));
  // Needing git does not by itself make a tool fixed, so the user can still turn this one off.
  EXPECT_FALSE(is_fixed_tool(with_lfs.tools[4].definition));
}

TEST(ToolConfiguratorModel, AgentsFollowTheFixedOrderAndTheEnabledList) {
  ToolConfiguratorModel model =
      model_from(test_support::sample_catalog_json(), ConfiguratorStart{std::nullopt, std::nullopt, {AgentKind::claude, AgentKind::codex}, {}});
  // codex is enabled but gets no entry, and claude comes second although it was listed first. The
  // selected count below is therefore 1, not 2.
  ASSERT_EQ(model.agents.size(), 2u);
  EXPECT_EQ(model.agents[0].definition.id, AgentKind::pi);
  EXPECT_FALSE(model.agents[0].selected);
  EXPECT_EQ(model.agents[1].definition.id, AgentKind::claude);
  EXPECT_TRUE(model.agents[1].selected);
  EXPECT_EQ(selected_agent_count(model), 1u);
}

TEST(ToolConfiguratorModel, ViewsRowsCountsAndPlaces) {
  ordered_json catalog = test_support::sample_catalog_json();
  // ripgrep twice in one view, in two subcategories.
  catalog["groups"][0]["subcategories"][1]["tools"] = {"bat", "ripgrep"};
  ToolConfiguratorModel model = model_from(catalog);
  ASSERT_EQ(model.views.size(), 3u);
  std::vector<ViewRow> rows = view_rows(model.views[0]);
  // The number in a tool row is the index into the model's tools, not a position in the view: fd
  // is 2 and bat is 3. ripgrep, tool 0, gets a row in each subcategory that lists it.
  EXPECT_EQ(rows, (std::vector<ViewRow>{ViewRow::divider("Search"), ViewRow::tool_row(0), ViewRow::tool_row(2),
                                        ViewRow::divider("Viewing"), ViewRow::tool_row(3), ViewRow::tool_row(0)}));
  // Four tool rows but three different tools, since ripgrep is counted once.
  EXPECT_EQ(view_tool_count(model.views[0]), 3u);
  EXPECT_EQ(selected_tools_in_view(model, 0), 2u);  // ripgrep once, bat
  EXPECT_EQ(selected_tools_in_view(model, 1), 1u);
  // An index past the last view gives 0 instead of reading out of range.
  EXPECT_EQ(selected_tools_in_view(model, 7), 0u);
  // Places follow the order of the catalog, and a tool listed twice in one view gets an entry for
  // each subcategory.
  EXPECT_EQ(tool_places(model, 0),
            (std::vector<std::string>{"General / Search", "General / Viewing", "Software Development / Data"}));
  EXPECT_EQ(tool_places(model, 1), (std::vector<std::string>{"Software Development / Data", "Operations and DevOps / Config"}));
}

TEST(ToolConfiguratorModel, AnInvalidCatalogBuildsNothing) {
  ordered_json catalog = test_support::sample_catalog_json();
  // The reader accepts this id, as catalog_from expects a catalog back; the rule on ids is applied
  // when the model is built.
  catalog["tools"][0]["id"] = "Bad";
  auto model = build_configurator_model(catalog_from(catalog), {});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().display(), "invalid tool catalog: tool id 'Bad' must use lower-kebab-case");
}

TEST(ToolConfiguratorApp, OpensOnTheFirstToolOfTheFirstView) {
  test_support::TempDir directory;
  // The configuration file only has to exist and be readable here; a lone comment holds no
  // selection.
  test_support::write_text(directory / "config.toml", "# mine\n");
  test_support::write_text(directory / "catalog.json", test_support::sample_catalog_json().dump());
  auto app = open_tool_configurator(directory / "config.toml", directory / "catalog.json", {}, 60);
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(app->view_index, 0u);
  // Row 0 is the "Search" divider, so the cursor opens on row 1. The table's own selection has to
  // agree with it.
  EXPECT_EQ(app->row_index, 1u);
  EXPECT_EQ(app->table_state.selected, 1u);
  EXPECT_EQ(app->minimum_release_age, 60u);
  ASSERT_TRUE(app->status);
  EXPECT_EQ(app->status->text, "Choose image tools by profession; press `a` to choose agent CLIs.");
  EXPECT_TRUE(app->running);
  EXPECT_FALSE(app->agent_panel_open);
  EXPECT_FALSE(app->help_visible);
}

TEST(ToolConfiguratorApp, AMissingConfigurationIsReportedBeforeTheCatalogIsRead) {
  test_support::TempDir directory;
  // Neither file exists, so the error that comes back shows which one is checked first.
  auto app = open_tool_configurator(directory / "config.toml", directory / "absent.json", {}, 0);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().display(), "config error: config file does not exist: " + (directory / "config.toml").string() +
                                       " (run `kiv config` first)");
}

TEST(ToolConfiguratorApp, ClampKeepsTheCursorOnAToolRow) {
  ToolConfiguratorApp app = make_tool_configurator_app(model_from(test_support::sample_catalog_json()), "c", "k", 0);
  app.view_index = 9;
  app.row_index = 3;  // the "Viewing" divider of General once the view is held to the last one
  clamp_configurator_cursor(app);
  // View 9 is held to 2, the last of three. Row 3 is no tool row there either, so the cursor goes
  // to that view's first tool, row 1.
  EXPECT_EQ(app.view_index, 2u);
  EXPECT_EQ(app.row_index, 1u);
  app.view_index = 0;
  app.row_index = 3;
  clamp_configurator_cursor(app);
  // Row 3 lies between fd on row 2 and bat on row 4, yet the cursor goes to the first tool of the
  // view and not to a neighbour.
  EXPECT_EQ(app.row_index, 1u);
  EXPECT_EQ(app.table_state.selected, 1u);

  ToolConfiguratorModel empty = model_from(test_support::sample_catalog_json());
  // With no views there is no row to stand on: the view index falls back to 0 and the table has no
  // selection at all, rather than a selected row 0.
  empty.views.clear();
  ToolConfiguratorApp bare = make_tool_configurator_app(std::move(empty), "c", "k", 0);
  bare.view_index = 2;
  clamp_configurator_cursor(bare);
  EXPECT_EQ(bare.view_index, 0u);
  EXPECT_FALSE(bare.table_state.selected);
}

}  // namespace
}  // namespace kiv::tools
