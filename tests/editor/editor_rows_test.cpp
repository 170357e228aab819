/*
 * Checks how the editor turns configuration text into display rows and keeps the selection inside
 * them. The label cases hand one parsed table straight to entry_label; the other tests go through
 * the app state of an EditorFixture. There refresh_section_cache fills row_cache, which is indexed
 * by section number and holds either FieldRows or EntryRows. section_rows and visible_sections
 * then narrow the result by app.filter, and the selection functions move within what is left.
 * Tests set view, focus, filter and selection directly on the app, so each refreshes the cache
 * before relying on rows.
 */
#include "editor/editor_rows.h"

#include <string>

#include <gtest/gtest.h>

#include "support/editor_fixture.h"

namespace kiv::editor {
namespace {

using test_support::EditorFixture;

struct LabelCase {
  std::string section;
  // Holds bare key lines without a header, because the test puts "[e]" in front of them.
  std::string entry;  // TOML text of the table
  std::string label;
};

class EntryLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(EntryLabel, BySection) {
  const LabelCase& c = GetParam();
  auto doc = tomldoc::Document::parse("[e]\n" + c.entry);
  ASSERT_TRUE(doc);
  EXPECT_EQ(entry_label(c.section, *doc->get({"e"})), c.label);
}

// Absent mode and kind show as [ro] and [dir], and a container of the wrong type, such as 3, shows
// as "?". Only a boolean optional earns its tag: the string "true" adds none. A secret shows just
// the first word of its command, and secret_store wins when both are present.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryLabel,
    ::testing::Values(
        LabelCase{"mount", "host = \"/h\"\ncontainer = \"/c\"\n", "/h -> /c  [ro] [dir]"},
        LabelCase{"mount", "host = \"/h\"\ncontainer = 3\nmode = \"rw\"\nkind = \"file\"\noptional = true\n",
                  "/h -> ?  [rw] [file] [optional]"},
        LabelCase{"agent_mount", "host = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\noptional = \"true\"\n",
                  "~/.pi -> /home/dev/.pi  [ro] [dir]"},
        LabelCase{"tool", "name = \"gh\"\npath = \"/usr/bin/gh\"\ncontainer_path = \"/usr/local/bin/gh\"\n",
                  "gh  /usr/bin/gh -> /usr/local/bin/gh  [ro]"},
        LabelCase{"secret", "env = \"TOKEN\"\nfrom_env = \"HOST_TOKEN\"\n", "TOKEN  from_env=HOST_TOKEN"},
        LabelCase{"secret", "env = \"TOKEN\"\ncommand = [\"pass\", \"show\"]\n", "TOKEN  command=pass"},
        LabelCase{"secret", "env = \"TOKEN\"\ncommand = [\"pass\"]\nsecret_store = { a = \"b\" }\n",
                  "TOKEN  secret_store"},
        LabelCase{"secret", "env = \"TOKEN\"\n", "TOKEN"}));

TEST(EditorRows, FieldRowsShowValuesDefaultsAndUnknownKeysLast) {
  EditorFixture f(std::string(test_support::VALID_GLOBAL) + "[psp]\nzzz = true\n");
  refresh_section_cache(f.app);
  const auto& sandbox = std::get<FieldRows>(f.app.row_cache[0]);
  EXPECT_EQ(sandbox.rows[0].value_text, "\"img\"");
  EXPECT_TRUE(sandbox.rows[0].is_set);
  // An unset field with a default shows that default in angle brackets, while one without shows
  // <unset>; is_set stays false although text is displayed.
  EXPECT_EQ(sandbox.rows[6].value_text, "<default: [auth.json, models.json]>");
  EXPECT_FALSE(sandbox.rows[6].is_set);
  EXPECT_EQ(sandbox.rows[11].value_text, "<unset>");
  EXPECT_EQ(sandbox.key_width, std::string("agent_provider_lock").size());
  const auto& psp = std::get<FieldRows>(f.app.row_cache[10]);
  ASSERT_EQ(psp.rows.size(), 2U);
  EXPECT_EQ(psp.rows[1].key, "zzz");
  EXPECT_EQ(psp.rows[1].value_text, "[unknown] true");
  EXPECT_FALSE(psp.rows[1].known);
  EXPECT_FALSE(psp.rows[1].origin);
}

TEST(EditorRows, MergedEntriesCarryTheirLayer) {
  EditorFixture f(test_support::VALID_GLOBAL, "[[mount]]\nhost = \"/c\"\ncontainer = \"/c\"\n");
  f.app.docs.view = EditorView::Merged;
  refresh_section_cache(f.app);
  const auto& mounts = std::get<EntryRows>(f.app.row_cache[2]).rows;
  // Two mounts come from the global text and one from the overlay, with the global ones first.
  ASSERT_EQ(mounts.size(), 3U);
  EXPECT_EQ(mounts[0].layer, EditTarget::Global);
  EXPECT_EQ(mounts[1].layer, EditTarget::Global);
  EXPECT_EQ(mounts[2].layer, EditTarget::Local);
  f.app.docs.view = EditorView::Raw;
  // The view was changed directly on the documents, so the rows built for Merged are dropped
  // before the refresh builds Raw ones, which carry no layer.
  invalidate_section_cache(f.app);
  refresh_section_cache(f.app);
  EXPECT_FALSE(std::get<EntryRows>(f.app.row_cache[2]).rows[0].layer);
}

TEST(EditorRows, SelectionStaysInRange) {
  EditorFixture f;
  refresh_section_cache(f.app);
  f.app.focus = EditorFocus::Main;
  f.app.selected_section = 2;
  select_previous_row(f.app);
  EXPECT_EQ(f.app.selected_row, 0U);
  select_next_row(f.app);
  select_next_row(f.app);
  select_next_row(f.app);
  // Three steps down from row 0 give 1, 1, 1, since this section has two mounts.
  EXPECT_EQ(f.app.selected_row, 1U);
  f.app.focus = EditorFocus::Sidebar;
  f.app.selected_section = 11;
  select_next_row(f.app);
  EXPECT_EQ(f.app.selected_section, 11U);
  f.app.selected_section = 0;
  select_previous_row(f.app);
  EXPECT_EQ(f.app.selected_section, 0U);
  // A filter that hides the selected section moves the selection to the first visible one.
  f.app.filter = "clip";
  // Row 4 belongs to the section being left, so it must not survive the move to section 8.
  f.app.selected_row = 4;
  clamp_selection(f.app);
  EXPECT_EQ(f.app.selected_section, 8U);
  EXPECT_EQ(f.app.selected_row, 0U);
  // A filter matching no section keeps the selection; its rows are filtered the same way.
  f.app.filter = "nothing-matches";
  clamp_selection(f.app);
  EXPECT_EQ(f.app.selected_section, 8U);
  EXPECT_TRUE(visible_sections(f.app).empty());
  EXPECT_TRUE(std::get<FieldRows>(section_rows(f.app, 8)).rows.empty());
}

TEST(EditorRows, RowFilterMatchesKeysThenValues) {
  EditorFixture f;
  refresh_section_cache(f.app);
  // Padding and capitals show that the filter is trimmed and ignores case.
  f.app.filter = "  IMG ";
  const auto rows = std::get<FieldRows>(section_rows(f.app, 0));
  ASSERT_EQ(rows.rows.size(), 1U);  // image's value "img"
  EXPECT_EQ(rows.rows[0].key, "image");
  // The width still comes from the unfiltered rows, so filtering does not shift the value column.
  EXPECT_EQ(rows.key_width, std::get<FieldRows>(f.app.row_cache[0]).key_width);
  f.app.filter = "/b";
  const auto mounts = std::get<EntryRows>(section_rows(f.app, 2));
  ASSERT_EQ(mounts.rows.size(), 1U);
  // The index is the entry's place in the unfiltered list: the only match sits at position 0 but
  // keeps index 1.
  EXPECT_EQ(mounts.rows[0].index, 1U);
}

}  // namespace
}  // namespace kiv::editor
