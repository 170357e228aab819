/*
 * Checks the forms that add and edit array-of-tables entries such as mounts, tools and secrets,
 * from the start texts to the saved TOML. build_entry_form makes the fields from an entry or from
 * defaults, the tests change inputs through `with`, and apply_entry_form or
 * apply_entry_form_to_document writes them back. Many checks compare the whole rendered document,
 * because an edit has to keep comments, spelling and order wherever the user changed nothing. The
 * EntryFormKeys tests run the same path through the app's modes, with row caches filled by hand.
 */
#include "editor/forms.h"
#include "editor/tool_entries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::editor {
namespace {

tomldoc::Document parse(std::string_view text) {
  auto document = tomldoc::Document::parse(text);
  EXPECT_TRUE(document) << document.error().display();
  // A parse failure is reported but does not stop the test, which carries on with an empty
  // document.
  return document ? std::move(*document) : tomldoc::Document();
}

std::vector<std::string> labels(const std::vector<FormField>& fields) {
  std::vector<std::string> result;
  for (const FormField& field : fields) result.emplace_back(field.label);
  return result;
}

std::vector<std::string> texts(const std::vector<FormField>& fields) {
  std::vector<std::string> result;
  for (const FormField& field : fields) result.push_back(field.input.text());
  return result;
}

/// `fields` with the input of `key` set to `text`.
std::vector<FormField> with(std::vector<FormField> fields, std::string_view key, std::string text) {
  // A key that no field has changes nothing and reports nothing, so a misspelt key in a test
  // leaves the form as built. The text is moved into the field that matches, which relies on keys
  // being unique within a form.
  for (FormField& field : fields) {
    if (field.key == key) field.input.set_text(std::move(text));
  }
  return fields;
}

std::string join_texts(const std::vector<std::string>& parts) {
  std::string text;
  // The separator goes in front of a part once there is text before it, so a single part comes
  // back unchanged.
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

TEST(BuildEntryForm, FieldsDefaultsAndLabelWidths) {
  auto mount = build_entry_form("mount", std::nullopt);
  EXPECT_EQ(labels(mount),
            (std::vector<std::string>{"host", "container", "mode", "kind", "when", "source", "create", "optional"}));
  // A new mount starts with host and container blank and the other six fields already filled with
  // defaults.
  EXPECT_EQ(texts(mount), (std::vector<std::string>{"", "", "ro", "dir", "always", "config", "false", "false"}));
  EXPECT_EQ(labels(build_entry_form("agent_mount", std::nullopt)),
            (std::vector<std::string>{"host", "container", "kind"}));
  EXPECT_EQ(build_entry_form("tool", std::nullopt).size(), 8u);
  auto secret = build_entry_form("secret", std::nullopt);
  EXPECT_EQ(secret.size(), 7u);
  EXPECT_EQ(form_label_width(secret), 25u);
  EXPECT_EQ(secret[3].key, "command");
  // sandbox is a section of fields rather than entries, so there is no form for it.
  EXPECT_TRUE(build_entry_form("sandbox", std::nullopt).empty());
}

TEST(BuildEntryForm, StartTextsFromTheEntry) {
  tomldoc::Document document = parse(
      "[[secret]]\nenv = \"T\"\nsecret_store = { service = \"gh\", n = 2 }\ncommand = [\"a\", \"b\"]\n"
      "attributes.x = \"1\"\nprovider = 5\n"
      "[[mount]]\nhost = \"/h\"\nmode = \"weird\"\ncreate = true\noptional = \"yes\"\n");
  // The inline table is flattened to pairs without quotes around gh, while the array keeps its
  // TOML text. The number in provider and the dotted attributes.x both leave their inputs blank.
  auto secret = build_entry_form("secret", document.get({std::string("secret"), std::size_t{0}}));
  EXPECT_EQ(texts(secret), (std::vector<std::string>{"T", "", "service=gh, n=2", "[\"a\", \"b\"]", "", "", ""}));
  auto mount = build_entry_form("mount", document.get({std::string("mount"), std::size_t{0}}));
  // An unknown choice such as "weird" is kept for the user to see, but a boolean field holding the
  // string "yes" starts as false.
  EXPECT_EQ(texts(mount), (std::vector<std::string>{"/h", "", "weird", "dir", "always", "config", "true", "false"}));
}

TEST(ApplyEntryForm, NewMountWritesAllEightKeysInOrder) {
  tomldoc::Document document = parse("# mounts\n");
  auto fields = with(with(build_entry_form("mount", std::nullopt), "host", "~/data"), "container", "/data");
  ASSERT_TRUE(apply_entry_form_to_document(document, "mount", EntryFormKind{true, 0}, fields));
  // Defaults the user never touched are written too, including the two false booleans, and a blank
  // line separates the new table from the text before it.
  EXPECT_EQ(document.render(),
            "# mounts\n\n[[mount]]\nhost = \"~/data\"\ncontainer = \"/data\"\nmode = \"ro\"\nkind = \"dir\"\n"
            "when = \"always\"\nsource = \"config\"\ncreate = false\noptional = false\n");
}

TEST(ApplyEntryForm, FieldRules) {
  struct Case {
    const char* name;
    const char* section;
    std::vector<std::pair<std::string, std::string>> inputs;
    const char* rendered;  // the entry table's keys after applying to an empty table
  };
  // Whitespace counts as blank and drops the key, so host = " " is not written. Pair values become
  // strings with their typed quotes inside them, which is why "me" comes out escaped. A secret
  // with just env gets from_env with the same name, so TOKEN reads TOKEN, but a secret_store or a
  // command prevents that default.
  for (const Case& c : {
           Case{"blank_text_removes", "mount", {{"host", " "}, {"container", "/c"}, {"source", ""}},
                "container=\"/c\" mode=\"ro\" kind=\"dir\" when=\"always\" create=false optional=false "},
           Case{"choice_kept_as_typed", "agent_mount", {{"host", "/h"}, {"container", "/c"}, {"kind", "odd"}},
                "host=\"/h\" container=\"/c\" kind=\"odd\" "},
           Case{"secret_store_pairs", "secret", {{"env", "T"}, {"secret_store", "service = gh, account=\"me\""}},
                "env=\"T\" secret_store={ service = \"gh\", account = \"\\\"me\\\"\" } "},
           Case{"secret_from_env_default", "secret", {{"env", "TOKEN"}}, "env=\"TOKEN\" from_env=\"TOKEN\" "},
           Case{"secret_command_no_default", "secret", {{"env", "T"}, {"command", "[\"x\"]"}},
                "env=\"T\" command=[\"x\"] "},
       }) {
    std::vector<FormField> fields = build_entry_form(c.section, std::nullopt);
    for (const auto& [key, text] : c.inputs) fields = with(std::move(fields), key, text);
    tomldoc::Item table = tomldoc::Item::table();
    ASSERT_TRUE(apply_entry_form(c.section, table, fields)) << c.name;
    std::string rendered;
    // The entries are joined in table order, so a key written in the wrong place fails the case as
    // well as a wrong value.
    for (const tomldoc::TableEntry& entry : table.entries) rendered += entry.key + "=" + entry.item.value.render() + " ";
    EXPECT_EQ(rendered, c.rendered) << c.name;
  }
}

TEST(ApplyEntryForm, FailuresReturnTheFieldsMessage) {
  struct Case {
    const char* key;
    const char* text;
    const char* message;
  };
  // The messages come from the key=value and argv parsers and have to reach the caller unchanged,
  // without the field's name added.
  for (const Case& c : {
           Case{"secret_store", "a=b,c", "expected key=value pair, got 'c'"},
           Case{"attributes", "=x", "expected non-empty key=value pair, got '=x'"},
           Case{"command", "[3]", "command must contain only strings"},
       }) {
    auto fields = with(with(build_entry_form("secret", std::nullopt), "env", "T"), c.key, c.text);
    tomldoc::Item table = tomldoc::Item::table();
    auto applied = apply_entry_form("secret", table, fields);
    ASSERT_FALSE(applied) << c.key;
    EXPECT_EQ(applied.error().message, c.message);
  }
}

TEST(ApplyEntryFormToDocument, EditLeavesUnchangedFieldsUntouched) {
  const std::string text =
      "# tools\n[[tool]]\nname = \"t\"  # keep me\npath = \"~/bin/t\"\ncontainer_path = \"/opt/t\"\n"
      "optional = \"maybe\"\nwhen = 'always'\n"
      "[[tool.directory]]\nhost = \"~/d\"  # nested comment\ncontainer = \"/d\"\nstamp = 1979-05-27\n";
  tomldoc::Document document = parse(text);
  auto fields = build_entry_form("tool", document.get({std::string("tool"), std::size_t{0}}));
  // Committing an untouched form must give back the same bytes. Writing every input again would
  // replace the string in optional with a boolean and lose the single quotes around always.
  ASSERT_TRUE(apply_entry_form_to_document(document, "tool", EntryFormKind{false, 0}, fields));
  EXPECT_EQ(document.render(), text);

  // With one input changed, just that value is replaced. The comment on the name line, the nested
  // directory block and its date stay as they were.
  fields = with(std::move(fields), "path", "~/bin/t2");
  ASSERT_TRUE(apply_entry_form_to_document(document, "tool", EntryFormKind{false, 0}, fields));
  EXPECT_EQ(document.render(),
            "# tools\n[[tool]]\nname = \"t\"  # keep me\npath = \"~/bin/t2\"\ncontainer_path = \"/opt/t\"\n"
            "optional = \"maybe\"\nwhen = 'always'\n"
            "[[tool.directory]]\nhost = \"~/d\"  # nested comment\ncontainer = \"/d\"\nstamp = 1979-05-27\n");
}

TEST(ApplyEntryFormToDocument, SecretCommandClearedSetsFromEnv) {
  tomldoc::Document document = parse("[[secret]]\nenv = \"T\"\ncommand = [\"x\"]\n");
  auto fields = build_entry_form("secret", document.get({std::string("secret"), std::size_t{0}}));
  // The entry has a command and no from_env, and an unchanged commit must not add one.
  ASSERT_TRUE(apply_entry_form_to_document(document, "secret", EntryFormKind{false, 0}, fields));
  EXPECT_EQ(document.render(), "[[secret]]\nenv = \"T\"\ncommand = [\"x\"]\n");
  // Clearing the command removes the key and leaves the secret without a source, so from_env takes
  // the value of env, here "T".
  fields = with(std::move(fields), "command", "");
  ASSERT_TRUE(apply_entry_form_to_document(document, "secret", EntryFormKind{false, 0}, fields));
  EXPECT_EQ(document.render(), "[[secret]]\nenv = \"T\"\nfrom_env = \"T\"\n");
}

TEST(ApplyEntryFormToDocument, FailuresChangeNothing) {
  struct Case {
    const char* name;
    const char* text;
    EntryFormKind kind;
    std::string section;
    // Null for the cases that fail because of the document rather than a field.
    const char* bad_key;
    const char* message;
  };
  // Index 3 points past the single secret, as when the entry disappeared while its form was open.
  // In the inline case secret is an ordinary array value, to which no [[secret]] table can be
  // appended.
  for (const Case& c : {
           Case{"bad_field_on_edit", "[[secret]]\nenv = \"T\"\n", {false, 0}, "secret", "command", "command must contain only strings"},
           Case{"bad_field_on_add", "[[secret]]\nenv = \"T\"\n", {true, 0}, "secret", "command", "command must contain only strings"},
           Case{"entry_gone", "[[secret]]\nenv = \"T\"\n", {false, 3}, "secret", nullptr, "Entry no longer exists."},
           Case{"inline_array", "secret = [{ env = \"T\" }]\n", {true, 0}, "secret", nullptr,
                "secret is not an array of tables in this file; edit it there by hand."},
       }) {
    tomldoc::Document document = parse(c.text);
    // The valid change to env comes with the failure, so a form applied halfway would show NEW in
    // the rendered text.
    auto fields = with(build_entry_form(c.section, std::nullopt), "env", "NEW");
    if (c.bad_key) fields = with(std::move(fields), c.bad_key, "[1]");
    auto applied = apply_entry_form_to_document(document, c.section, c.kind, fields);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().message, c.message) << c.name;
    EXPECT_EQ(document.render(), c.text) << c.name;
  }
}

/// A tool with two directory blocks and a secret block, each with comments.
const std::string NESTED_TOOL =
    "[[tool]]\nname = \"t\"\npath = \"/p\"\ncontainer_path = \"/c\"\n"
    "\n# the first directory\n[[tool.directory]]\nhost = \"~/a\"  # keep me\ncontainer = \"/a\"\n"
    "\n# the second directory\n[[tool.directory]]\nhost = \"~/b\"\ncontainer = \"/b\"\nextra = \"x\"  # was x\n"
    "\n# the secret\n[[tool.secret]]\nenv = \"TOKEN\"\nfrom_env = \"T\"\n";

/// `NESTED_TOOL` after committing the tool's form with `directories` in place of its start text.
std::string with_directories(const std::string& directories) {
  // The document is parsed afresh on every call, so one case cannot affect the next.
  tomldoc::Document document = parse(NESTED_TOOL);
  auto fields = build_entry_form("tool", document.get({std::string("tool"), std::size_t{0}}));
  fields = with(std::move(fields), "directories", directories);
  auto applied = apply_entry_form_to_document(document, "tool", EntryFormKind{false, 0}, fields);
  EXPECT_TRUE(applied) << applied.error().message;
  return document.render();
}

/// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // If `from` is missing the test fails here and the text is returned unchanged. Otherwise a
  // mistyped expectation could pass for an edit that did nothing.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ApplyEntryFormToDocument, NestedValuesKeepTheirTomlTypeAndEverythingElseItsText) {
  using K = tomldoc::ValueKind;
  struct Case {
    const char* typed;
    K kind;
  };
  // Text that reads as a TOML value keeps that type, and text that does not, such as plain text,
  // becomes a string. The semicolon in the quoted case also separates directory entries, so it
  // must not split inside quotes.
  for (const Case& c : {
           Case{"[1, 2]", K::Array},
           Case{"1979-05-27T07:32:00Z", K::OffsetDateTime},
           Case{"{a = 1}", K::InlineTable},
           Case{"\"quoted; text\"", K::String},
           Case{"plain text", K::String},
           Case{"0x1F", K::Integer},
       }) {
    SCOPED_TRACE(c.typed);
    // The rest of the line repeats the start text of both blocks, so extra in the second block is
    // the one difference to be saved.
    const std::string saved = with_directories(
        std::string("host=\"~/a\", container=\"/a\"; host=\"~/b\", container=\"/b\", extra=") + c.typed);
    // Parsing the saved text again proves that it is valid TOML and that the type survives the
    // round trip.
    auto reread = tomldoc::Document::parse(saved);
    ASSERT_TRUE(reread) << saved;
    auto extra = reread->get({std::string("tool"), std::size_t{0}, std::string("directory"), std::size_t{1},
                              std::string("extra")});
    ASSERT_TRUE(extra && extra->is_value());
    EXPECT_EQ(extra->value.kind, c.kind);
    // Only the changed value is rewritten: the comments, the untouched block and the block
    // order stay.
    const std::string value = c.kind == K::String && c.typed[0] != '"' ? "\"" + std::string(c.typed) + "\"" : c.typed;
    // The spelling is kept as typed, so 0x1F is not turned into 31, and plain text is the one case
    // that gains quotes. The comment after extra stays on its line.
    EXPECT_EQ(saved, replaced(NESTED_TOOL, "extra = \"x\"", "extra = " + value));
  }
}

TEST(ApplyEntryFormToDocument, NestedTablesTheTextLeavesKeepTheirPlaceAndComments) {
  struct Case {
    const char* name;
    const char* directories;
    std::string expected;
  };
  // A dropped block goes together with the comment line above it, and a dropped key with the
  // comment behind it. An added block is placed after the last directory, before the secret block,
  // not at the end of the tool. In the insertion case "# was x" is lost, because the table it
  // stood in no longer has extra and the appended table starts without comments.
  for (const Case& c : {
           Case{"unchanged", "host=\"~/a\", container=\"/a\"; host=\"~/b\", container=\"/b\", extra=\"x\"",
                NESTED_TOOL},
           Case{"a key of the first changed, one dropped from the second",
                "host=\"~/a\", container=\"/a2\"; host=\"~/b\", container=\"/b\"",
                replaced(replaced(NESTED_TOOL, "container = \"/a\"", "container = \"/a2\""),
                         "extra = \"x\"  # was x\n", "")},
           Case{"the first dropped", "host=\"~/b\", container=\"/b\", extra=\"x\"",
                replaced(NESTED_TOOL, "\n# the first directory\n[[tool.directory]]\nhost = \"~/a\"  # keep me\ncontainer = \"/a\"\n",
                         "")},
           Case{"one added", "host=\"~/a\", container=\"/a\"; host=\"~/b\", container=\"/b\", extra=\"x\"; host=\"/n\"",
                replaced(NESTED_TOOL, "extra = \"x\"  # was x\n",
                         "extra = \"x\"  # was x\n\n[[tool.directory]]\nhost = \"/n\"\n")},
           // Tables are only appended: the one after the insertion takes the new entry's keys.
           Case{"one inserted before the second",
                "host=\"~/a\", container=\"/a\"; host=\"/n\"; host=\"~/b\", container=\"/b\", extra=\"x\"",
                replaced(NESTED_TOOL, "host = \"~/b\"\ncontainer = \"/b\"\nextra = \"x\"  # was x\n",
                         "host = \"/n\"\n\n[[tool.directory]]\nhost = \"~/b\"\ncontainer = \"/b\"\nextra = \"x\"\n")},
       }) {
    EXPECT_EQ(with_directories(c.directories), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::editor

namespace kiv::editor {
namespace {

/// An editor on `global` with the Mounts section selected and its rows cached as `rows`
/// entries (indices 0..rows-1).
ConfigEditorApp app_on(std::string_view global, std::size_t rows, std::size_t section = 2) {
  ConfigEditorApp app;
  app.docs.global_doc = parse(global);
  app.selected_section = section;
  app.focus = EditorFocus::Main;
  // Every section gets an empty row list, so none is stale at the start and a StaleRows found
  // later was put there by the action under test.
  for (auto& cache : app.row_cache) cache = EntryRows{};
  EntryRows entries;
  // The rows are made up rather than read from `global`, so the caller has to pass a count that
  // fits the document. Row i stands for entry i of the section's array.
  for (std::size_t i = 0; i < rows; ++i) entries.rows.push_back(EntryRow{"row " + std::to_string(i), i, std::nullopt});
  app.row_cache[section] = entries;
  return app;
}

TEST(EntryFormKeys, AddFillAndCommitAppendsTheEntry) {
  ConfigEditorApp app = app_on("# mine\n", 0);
  begin_add_entry(app);
  // The pointer reaches into app.mode. It stays usable after the refused commit, which leaves the
  // form open, but not after the successful one, which replaces the mode with NormalMode.
  auto* form = std::get_if<EntryFormMode>(&app.mode);
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->kind.add);
  EXPECT_EQ(form->section, "mount");
  // The width is that of the longest label, and "container" has 9 letters.
  EXPECT_EQ(form->label_width, 9u);
  // The first commit is made with host still blank, so it has to stop at the required check and
  // leave the form open for the inputs below.
  commit_entry_form(app);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->text, "host is required");
  EXPECT_EQ(app.status->level, StatusLevel::Error);
  form->fields[0].input.set_text("~/d");
  form->fields[1].input.set_text("/d");
  commit_entry_form(app);
  EXPECT_TRUE(std::holds_alternative<NormalMode>(app.mode));
  EXPECT_EQ(app.status->text, "Entry added.");
  EXPECT_EQ(app.status->level, StatusLevel::Success);
  EXPECT_TRUE(app.docs.target_dirty());
  // The cached rows no longer match the document once an entry is added, so the commit marks them
  // for rebuilding.
  EXPECT_TRUE(std::holds_alternative<StaleRows>(app.row_cache[2]));
  EXPECT_NE(app.docs.global_doc.render().find("[[mount]]\nhost = \"~/d\""), std::string::npos);
}

TEST(EntryFormKeys, EditOpensTheSelectedEntryAndAFailedCommitKeepsTheFormAndDocument) {
  const std::string text = "[[secret]]\nenv = \"A\"\n[[secret]]\nenv = \"B\"\n";
  // Section 4 is secret, and the two rows match the two entries in the text.
  ConfigEditorApp app = app_on(text, 2, 4);
  app.selected_row = 1;
  begin_edit_entry(app);
  auto* form = std::get_if<EntryFormMode>(&app.mode);
  ASSERT_TRUE(form);
  EXPECT_FALSE(form->kind.add);
  EXPECT_EQ(form->kind.index, 1u);
  EXPECT_EQ(form->fields[0].input.text(), "B");
  // Field 3 is the command of a secret form, and an array holding a number is refused when the
  // form is applied.
  form->fields[3].input.set_text("[1]");
  commit_entry_form(app);
  EXPECT_TRUE(std::holds_alternative<EntryFormMode>(app.mode));
  EXPECT_EQ(app.status->text, "command must contain only strings");
  // The commit fails after the form was read, so both the text and the dirty flag have to be as
  // before for the user to correct the input and try again.
  EXPECT_EQ(app.docs.global_doc.render(), text);
  EXPECT_FALSE(app.docs.target_dirty());
}

TEST(EntryFormKeys, DeleteAsksWithTheShownPosition) {
  ConfigEditorApp app = app_on("", 3);
  // The entry indices 0, 4 and 7 differ from the row positions on purpose. The third row must
  // delete entry 7, while the question counts rows from one and says 3.
  app.row_cache[2] = EntryRows{{EntryRow{"a", 0, std::nullopt}, EntryRow{"b", 4, std::nullopt},
                                EntryRow{"c", 7, std::nullopt}}};
  app.selected_row = 2;
  begin_delete_entry(app);
  auto* confirm = std::get_if<ConfirmDeleteMode>(&app.mode);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->index, 7u);
  EXPECT_EQ(app.status->text, "Delete entry 3? [y/N]");
  EXPECT_EQ(app.status->level, StatusLevel::Warning);
}

TEST(EntryFormKeys, MergedViewAndAgentHomesAreRefused) {
  ConfigEditorApp app = app_on("", 1);
  app.docs.view = EditorView::Merged;
  // Both actions are refused in the merged view, where the user is pointed to the Raw value
  // instead. The mode stays normal and neither a form nor a confirmation opens.
  begin_add_entry(app);
  begin_delete_entry(app);
  EXPECT_TRUE(std::holds_alternative<NormalMode>(app.mode));
  EXPECT_EQ(app.status->text, "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.");
  // The agent homes section turns down adding, editing and deleting without a message, unlike the
  // merged view.
  ConfigEditorApp homes = app_on("", 1, AGENT_HOMES_SECTION);
  begin_add_entry(homes);
  begin_edit_entry(homes);
  begin_delete_entry(homes);
  EXPECT_TRUE(std::holds_alternative<NormalMode>(homes.mode));
  EXPECT_FALSE(homes.status);
}

}  // namespace
}  // namespace kiv::editor

namespace kiv::editor {
namespace {

TEST(ApplyEntryFormToDocument, NewToolWithNestedEntries) {
  tomldoc::Document document = parse("[sandbox]\nimage = \"i\"\n");
  auto fields = build_entry_form("tool", std::nullopt);
  fields = with(std::move(fields), "name", "t");
  fields = with(std::move(fields), "path", "~/bin/t");
  fields = with(std::move(fields), "container_path", "/opt/t");
  fields = with(std::move(fields), "directories", "host=\"~/d\", container=\"/d\"");
  // The values are typed without quotes and the second key is dotted, so saving has to turn T and
  // gh into strings and keep service below secret_store.
  fields = with(std::move(fields), "secrets", "env=T, secret_store.service=gh");
  ASSERT_TRUE(apply_entry_form_to_document(document, "tool", EntryFormKind{true, 0}, fields));
  // The checks read the rendered text back instead of comparing it, so they depend on the values
  // and not on the layout.
  auto reread = tomldoc::Document::parse(document.render());
  ASSERT_TRUE(reread) << document.render();
  auto tool = reread->get({std::string("tool"), std::size_t{0}});
  ASSERT_TRUE(tool);
  // Collecting the keys gives the form's own notation again, now with quotes round each string:
  // env=T comes back as env="T".
  EXPECT_EQ(join_texts(collect_nested_entry_keys(tool->get("directory"), directory_entry_keys())),
            "host=\"~/d\", container=\"/d\"");
  EXPECT_EQ(join_texts(collect_nested_entry_keys(tool->get("secret"), secret_entry_keys())),
            "env=\"T\", secret_store.service=\"gh\"");
  // The test never sets optional, so this false is the form's default written to the file.
  EXPECT_EQ(tool->get("optional")->value.render(), "false");
}

}  // namespace
}  // namespace kiv::editor
