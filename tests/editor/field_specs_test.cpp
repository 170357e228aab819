/*
 * Drives the editor's field actions on an EditorFixture and checks what they leave in the app: the
 * edit text, the changed document or the status line. global_with merges a case's TOML table into
 * the valid global configuration, select picks the section and row, and then one action such as
 * begin_edit_value or toggle_field_value runs. The order matters, because the actions take no
 * field argument and work on the app's selection. The last two tests need no editor: they call the
 * document helpers and the schema lookup directly.
 */
#include "editor/field_specs.h"

#include <string>

#include <gtest/gtest.h>

#include "editor/editor_rows.h"
#include "support/editor_fixture.h"

namespace kiv::editor {
namespace {

using terminal::KeyCode;
using terminal::KeyEvent;
using test_support::EditorFixture;

// The valid global configuration with `table` (a header and its lines) merged into it.
std::string global_with(const std::string& table) {
  std::string text(test_support::VALID_GLOBAL);
  if (table.empty()) return text;
  // The header keeps its newline, so for "[psp]\nbinary = 7\n" it is "[psp]\n" and "binary = 7\n"
  // is left to insert. TOML rejects a table defined twice, so the lines go below an existing
  // header instead of bringing a second one. They must not repeat a key that the table already
  // has.
  const std::string header = table.substr(0, table.find('\n') + 1);
  if (auto at = text.find(header); at != std::string::npos) {
    text.insert(at + header.size(), table.substr(header.size()));
    return text;
  }
  return text + table;
}

// Selects `field` of `section` in the main panel.
void select(EditorFixture& f, std::size_t section, std::string_view field) {
  f.app.selected_section = section;
  f.app.focus = EditorFocus::Main;
  f.app.selected_row = 0;
  // The rows are read from the cache, so it has to be refreshed after the section changes.
  // std::get throws if the section's cache does not hold FieldRows, which means select works for
  // field sections, not for entry sections.
  refresh_section_cache(f.app);
  const auto& rows = std::get<FieldRows>(f.app.row_cache[section]).rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].key == field) {
      f.app.selected_row = i;
      return;
    }
  }
  // FAIL returns from this helper but not from the test that called it, which goes on with row 0
  // selected.
  FAIL() << "no row " << field;
}

// `section` is a position in SECTIONS: the cases use 5 for browser, 10 for psp and 11 for update.
// `start` is the text the input has to open with.
struct StartCase {
  std::string table;  // the section's TOML text
  std::size_t section;
  std::string field;
  std::string start;
};

class EditValueStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(EditValueStart, FromTheValueOrTheDefault) {
  const StartCase& c = GetParam();
  EditorFixture f(global_with(c.table));
  select(f, c.section, c.field);
  begin_edit_value(f.app);
  auto* edit = std::get_if<EditValueMode>(&f.app.mode);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->input.text(), c.start);
  EXPECT_EQ(edit->input.cursor(), c.start.size());
}

// A string where the timeout wants a number gives the default 5000, but a float is shown as it is,
// with 5.0 shortened to 5. For psp's binary a number or an inline table appears as its TOML text,
// and a newline inside a string becomes a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditValueStart,
    ::testing::Values(StartCase{"[browser]\nstartup_timeout_ms = \"x\"\n", 5, "startup_timeout_ms", "5000"},
                      StartCase{"[browser]\nstartup_timeout_ms = 2500\n", 5, "startup_timeout_ms", "2500"},
                      StartCase{"[browser]\nstartup_timeout_ms = 2.5\n", 5, "startup_timeout_ms", "2.5"},
                      StartCase{"[browser]\nstartup_timeout_ms = 5.0\n", 5, "startup_timeout_ms", "5"},
                      StartCase{"", 5, "enabled", "false"},
                      StartCase{"[psp]\nbinary = 7\n", 10, "binary", "7"},
                      StartCase{"[psp]\nbinary = { a = 1 }\n", 10, "binary", "{ a = 1 }"},
                      StartCase{"[psp]\nbinary = \"line\\nbreak\"\n", 10, "binary", "line break"},
                      StartCase{"", 10, "binary", ""},
                      StartCase{"[update]\npi_spec = \"x\"\n", 11, "minimum_release_age", "1440"}));

TEST(FieldSpecs, ListStartKeepsOnlyStrings) {
  std::string text(test_support::VALID_GLOBAL);
  // The key goes in front of the blank line before [browser], so it belongs to the table above.
  // The search has to succeed, because inserting at npos throws std::out_of_range.
  text.insert(text.find("\n[browser]"), "enabled_agents = [\"pi\", 3, \"codex\"]\n");
  EditorFixture f(text);
  select(f, 0, "enabled_agents");
  begin_edit_value(f.app);
  EXPECT_EQ(std::get<EditValueMode>(f.app.mode).input.text(), "pi, codex");
}

struct ToggleCase {
  std::string table;
  std::size_t section;
  std::string field;
  std::string written;  // TOML text of the new value; empty: nothing changes
};

class ToggleField : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(ToggleField, NegatesOrSteps) {
  const ToggleCase& c = GetParam();
  EditorFixture f(global_with(c.table));
  select(f, c.section, c.field);
  const std::string before = f.target_text();
  toggle_field_value(f.app);
  // A field that cannot be toggled is left alone silently: same text, no dirty flag and no status
  // message.
  if (c.written.empty()) {
    EXPECT_EQ(f.target_text(), before);
    EXPECT_FALSE(f.app.docs.target_dirty());
    EXPECT_FALSE(f.app.status);
    return;
  }
  // The lookup takes the table name from SECTIONS, so a wrong section number in a case would read
  // another table.
  auto item = f.app.docs.global_doc.get({std::string(SECTIONS[c.section].key), c.field});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value.render(), c.written);
  EXPECT_TRUE(f.app.docs.target_dirty());
}

// Stepping past "error" wraps round to "trace". The string "yes" in a boolean field toggles to
// false, the same result as for clipboard's enabled with nothing merged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToggleField,
    ::testing::Values(ToggleCase{"", 8, "mode", "\"off\""},
                      ToggleCase{"[host_ui]\nlog_level = \"verbose\"\n", 7, "log_level", "\"debug\""},
                      ToggleCase{"[host_ui]\nlog_level = \"error\"\n", 7, "log_level", "\"trace\""},
                      ToggleCase{"", 5, "enabled", "true"},
                      ToggleCase{"", 8, "enabled", "false"},
                      ToggleCase{"[clipboard]\nenabled = \"yes\"\n", 8, "enabled", "false"},
                      ToggleCase{"", 5, "command", ""},
                      ToggleCase{"", 5, "debug_port", ""},
                      ToggleCase{"", 5, "command_args", ""}));

TEST(FieldSpecs, MergedViewRefusesAndUnsetFieldsDoNotJump) {
  EditorFixture f(test_support::VALID_GLOBAL, "[psp]\nbinary = \"x\"\n");
  f.app.docs.view = EditorView::Merged;
  select(f, 5, "command");
  toggle_field_value(f.app);
  EXPECT_EQ(f.status(), "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.");
  // Clearing the refusal message lets the check below prove that the jump itself set no status.
  f.app.status.reset();
  jump_to_raw_value(f.app);
  EXPECT_EQ(f.app.docs.view, EditorView::Merged);
  EXPECT_FALSE(f.app.status);
  // Here binary is set in the second text, so the jump switches both the target to Local and the
  // view to Raw.
  select(f, 10, "binary");
  jump_to_raw_value(f.app);
  EXPECT_EQ(f.app.docs.target, EditTarget::Local);
  EXPECT_EQ(f.app.docs.view, EditorView::Raw);
  EXPECT_EQ(f.app.selected_row, 0U);
  EXPECT_EQ(f.status(), "Jumped to local raw value.");
}

TEST(FieldSpecs, EnsureSectionTableAndValueTexts) {
  auto doc = tomldoc::Document::parse("browser = 5\nclipboard = { enabled = true }\n[t]\na = 1\nb = 2\n[[m]]\nx = 1\n");
  ASSERT_TRUE(doc);
  // A plain value under the section's name is replaced by a table, but an inline table already
  // holds keys and stays a value.
  ensure_section_table(*doc, "browser");
  EXPECT_TRUE(doc->get({"browser"})->is_table());
  ensure_section_table(*doc, "clipboard");
  EXPECT_TRUE(doc->get({"clipboard"})->is_value());
  // A table is summarised by its key names without their values. An empty one keeps both inner
  // spaces, and an array of tables is not listed at all.
  EXPECT_EQ(format_value_text(*doc->get({"t"})), "{ a, b }");
  EXPECT_EQ(format_value_text(tomldoc::Item::table()), "{  }");
  EXPECT_EQ(format_value_text(*doc->get({"m"})), "(...)");
  EXPECT_EQ(format_value_text(tomldoc::Item::of(tomldoc::Value::string("v"))), "\"v\"");
}

TEST(FieldSpecs, SpecsComeFromTheSchemaInRowOrder) {
  const std::vector<FieldSpec> sandbox = section_field_specs("sandbox");
  ASSERT_EQ(sandbox.size(), 13U);
  EXPECT_EQ(sandbox[0].key, "image");
  EXPECT_EQ(sandbox[0].default_text, "localhost/harrowmere:latest");
  EXPECT_TRUE(sandbox[5].required);
  EXPECT_FALSE(sandbox[6].required);
  EXPECT_EQ(section_field_specs("browser").size(), 7U);
  EXPECT_EQ(section_field_specs("host_ui")[5].kind.type, FieldKind::Type::Choice);
  EXPECT_EQ(section_field_specs("clipboard")[2].kind.min, 1U);
  EXPECT_EQ(section_field_specs("update")[1].kind.max, 4294967295U);
  // mount is edited through entry forms and has no field specs. An unknown name gives the same
  // empty list, and "Sandbox" shows that names are case-sensitive.
  EXPECT_TRUE(section_field_specs("mount").empty());
  EXPECT_TRUE(section_field_specs("Sandbox").empty());
}

}  // namespace
}  // namespace kiv::editor
