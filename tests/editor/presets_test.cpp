/*
 * Runs the agent home presets against an in-memory ConfigEditorApp and against a temporary home
 * directory. Most tests parse a small TOML text into global_doc, call toggle_agent_home with a
 * preset index, then read back the agent_mount tables, the rendered text, the dirty flag or the
 * status. The toggle works on the document alone, while probe_agent_home_presence looks at the
 * disk. Presets are addressed by position, so the test that pins their order also underpins the
 * bare indexes used in the others.
 */
#include "editor/presets.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv::editor {
namespace {

using test_support::TempDir;
using test_support::write_text;

// The text must be valid TOML, because the parse result is dereferenced right after a check that
// does not stop the test.
ConfigEditorApp app_on(std::string_view text) {
  ConfigEditorApp app;
  auto document = tomldoc::Document::parse(text);
  EXPECT_TRUE(document);
  app.docs.global_doc = std::move(*document);
  return app;
}

TEST(AgentHomePresets, ClaudeWithOneEntryIsUncheckedThenSpaceAddsTheFileThenRemovesBoth) {
  // Claude has two mounts and only ~/.claude is listed here, so its flag starts out false. The
  // unrelated ~/other entry is there to show that it survives both toggles.
  const std::string text =
      "# homes\n[[agent_mount]]\nhost = \"~/.claude\"\ncontainer = \"/home/dev/.claude\"\nkind = \"odd\"\n\n"
      "[[agent_mount]]\nhost = \"~/other\"\ncontainer = \"/o\"\n";
  ConfigEditorApp app = app_on(text);
  EXPECT_EQ(agent_home_checked_flags(app.docs.global_doc), (std::array<bool, 5>{false, false, false, false, false}));

  // A half-present preset is completed, not cleared: only the missing ~/.claude.json entry is
  // added, and the flag turns true.
  toggle_agent_home(app, 0);
  EXPECT_TRUE(app.docs.target_dirty());
  EXPECT_EQ(agent_home_checked_flags(app.docs.global_doc), (std::array<bool, 5>{true, false, false, false, false}));
  EXPECT_NE(app.docs.global_doc.render().find(
                "[[agent_mount]]\nhost = \"~/.claude.json\"\ncontainer = \"/home/dev/.claude.json\"\nkind = \"file\"\n"),
            std::string::npos)
      << app.docs.global_doc.render();

  // Now that both mounts are present, the same call removes them. The ~/.claude entry goes even
  // though its kind is "odd", leaving ~/other as the single table.
  toggle_agent_home(app, 0);
  auto array = app.docs.global_doc.get({std::string("agent_mount")});
  ASSERT_TRUE(array && array->is_array_of_tables());
  ASSERT_EQ(array->tables.size(), 1u);
  EXPECT_EQ(array->tables[0].get("host")->value.string_value, "~/other");
}

TEST(AgentHomePresets, CodexOnAnEmptyDocumentCreatesTheArray) {
  ConfigEditorApp app = app_on("");
  toggle_agent_home(app, 1);
  auto array = app.docs.global_doc.get({std::string("agent_mount")});
  ASSERT_TRUE(array && array->is_array_of_tables());
  ASSERT_EQ(array->tables.size(), 1u);
  EXPECT_EQ(array->tables[0].get("host")->value.string_value, "~/.codex");
  EXPECT_EQ(array->tables[0].get("container")->value.string_value, "/home/dev/.codex");
  EXPECT_EQ(array->tables[0].get("kind")->value.string_value, "dir");
}

TEST(AgentHomePresets, DuplicatesAreAllRemoved) {
  ConfigEditorApp app = app_on(
      "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n"
      "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n");
  toggle_agent_home(app, 2);
  // Both identical blocks must go in one toggle; with one left over, index 0 would still resolve.
  EXPECT_FALSE(app.docs.global_doc.get({std::string("agent_mount"), std::size_t{0}}));
}

TEST(AgentHomePresets, RefusalsChangeNothing) {
  // The mount is written as an inline array, not as [[agent_mount]] tables. The toggle refuses
  // that form with an Error and leaves the text byte for byte as it was.
  const std::string inline_array = "agent_mount = [{ host = \"~/.pi\", container = \"/home/dev/.pi\" }]\n";
  ConfigEditorApp app = app_on(inline_array);
  toggle_agent_home(app, 2);
  EXPECT_EQ(app.docs.global_doc.render(), inline_array);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->level, StatusLevel::Error);
  EXPECT_FALSE(app.docs.target_dirty());

  ConfigEditorApp merged = app_on("");
  merged.docs.view = EditorView::Merged;
  toggle_agent_home(merged, 1);
  // Index 9 lies beyond the five presets, so the call just has to return; the expectations below
  // read merged.
  toggle_agent_home(app, 9);
  EXPECT_EQ(merged.docs.global_doc.render(), "");
  EXPECT_EQ(merged.status->text, "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.");
  EXPECT_EQ(merged.status->level, StatusLevel::Warning);
}

TEST(AgentHomePresets, FilterSearchesNamesAndHostPaths) {
  struct Case {
    const char* filter;
    std::vector<std::size_t> visible;
  };
  // The filter is trimmed and ignores case, and ".config" finds preset 3 through its host path.
  // "/home/dev" occurs in container paths, yet matches nothing, so those are not searched.
  for (const Case& c : {Case{"", {0, 1, 2, 3, 4}}, Case{" CLAUDE ", {0}}, Case{".config", {3}},
                        Case{"/home/dev", {}}}) {
    ConfigEditorApp app;
    app.filter = c.filter;
    EXPECT_EQ(visible_agent_presets(app), c.visible) << c.filter;
  }
  ConfigEditorApp typing;
  typing.filter = "claude";
  // While the filter is being edited, the typed text wins over the stored one: "gem" gives preset
  // 4, where "claude" would give 0.
  typing.mode = FilterMode{terminal::TextInputState("gem")};
  EXPECT_EQ(visible_agent_presets(typing), std::vector<std::size_t>{4});
}

TEST(AgentHomePresets, AreTheProfileTablesHomesInItsOrder) {
  std::vector<std::string_view> names;
  std::size_t index = 0;
  for (const AgentProfile& profile : AGENT_PROFILES) {
    // Profiles without home mounts have no preset, so index advances only for the others and the
    // two tables stay aligned.
    if (profile.home_mounts.empty()) continue;
    ASSERT_LT(index, AGENT_HOME_PRESETS.size());
    const AgentHomePreset& preset = AGENT_HOME_PRESETS[index++];
    names.push_back(preset.name);
    EXPECT_EQ(preset.name, profile.title);
    ASSERT_EQ(preset.mounts.size(), profile.home_mounts.size()) << preset.name;
    for (std::size_t m = 0; m < preset.mounts.size(); ++m) {
      EXPECT_EQ(preset.mounts[m].host, profile.home_mounts[m].host);
      EXPECT_EQ(preset.mounts[m].container, profile.home_mounts[m].container);
      EXPECT_EQ(preset.mounts[m].is_file, profile.home_mounts[m].is_file);
    }
  }
  // Catches surplus presets at the end of the table, which the loop would never reach.
  EXPECT_EQ(index, AGENT_HOME_PRESETS.size());
  EXPECT_EQ(names, (std::vector<std::string_view>{"Claude", "Codex", "Pi", "Opencode", "Gemini"}));
}

TEST(AgentHomePresets, PresenceCountsExistingHostPaths) {
  TempDir home;
  const AgentHomePreset& claude = AGENT_HOME_PRESETS[0];
  EXPECT_EQ(probe_agent_home_presence(claude, home.path()).type, PresetPresence::Type::Missing);
  std::filesystem::create_directories(home / ".claude");
  PresetPresence partial = probe_agent_home_presence(claude, home.path());
  EXPECT_EQ(partial.type, PresetPresence::Type::Partial);
  EXPECT_EQ(partial.found, 1u);
  EXPECT_EQ(partial.total, 2u);
  // The link's target does not exist yet, so the count stays at one of two. Writing the target
  // below makes the link resolve, and the result becomes Exists.
  ASSERT_EQ(symlink((home / "gone").c_str(), (home / ".claude.json").c_str()), 0);
  EXPECT_EQ(probe_agent_home_presence(claude, home.path()).type, PresetPresence::Type::Partial);
  write_text(home / "gone", "{}");
  EXPECT_EQ(probe_agent_home_presence(claude, home.path()).type, PresetPresence::Type::Exists);
}

}  // namespace
}  // namespace kiv::editor
