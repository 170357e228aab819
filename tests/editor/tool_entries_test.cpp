/*
 * Tests the conversion between a tool's nested tables, such as [[tool.directory]], and the
 * one-line text in which they are edited. In that text semicolons separate entries and commas
 * separate key=value pairs. collect_nested_entry_keys goes from tables to text,
 * parse_nested_entries from text to tables on a single tool Item, and edit_nested_entries applies
 * the text to a whole document while keeping what did not change. parse_value_text decides the
 * type of each value. Many expectations compare the rendered document exactly, so spacing,
 * comments and key order are part of what is tested.
 */
#include "editor/tool_entries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::editor {
namespace {

// A failed parse is reported and yields an empty document, so the caller carries on without
// touching a missing value.
tomldoc::Document parse(std::string_view text) {
  auto document = tomldoc::Document::parse(text);
  EXPECT_TRUE(document) << document.error().display();
  return document ? std::move(*document) : tomldoc::Document();
}

// Hands out the first tool as an Item of its own; changes made to it reach the document only when
// they are set back, as reparse does.
tomldoc::Item tool_table(const tomldoc::Document& document) {
  auto item = document.get({std::string("tool"), std::size_t{0}});
  EXPECT_TRUE(item);
  return item.value_or(tomldoc::Item::table());
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

/// The document `text` after `parse_nested_entries` on its first tool with `array` and
/// `field`, written back with the document's own set.
std::string reparse(std::string_view text, std::string_view array, std::string_view field) {
  tomldoc::Document document = parse(text);
  tomldoc::Item tool = tool_table(document);
  auto parsed = parse_nested_entries(tool, array, field);
  EXPECT_TRUE(parsed) << parsed.error().message;
  tomldoc::Path path = {std::string("tool"), std::size_t{0}, std::string(array)};
  // Blank text makes parse_nested_entries drop the key, so an absent item has to be carried over
  // as a removal; otherwise the old array would stay in the document.
  if (auto item = tool.get(array)) {
    EXPECT_TRUE(document.set(path, *item));
  } else {
    document.remove(path);
  }
  return document.render();
}

TEST(CollectNestedEntryKeys, DirectoriesAndSecretsAsText) {
  tomldoc::Document document = parse(
      "[[tool]]\nname = \"t\"\n"
      "[[tool.directory]]\nmode = \"rw\"\ncontainer = \"/c\"\nhost = \"~/h\"\nextra = 3\nnested = { a = 1 }\n"
      "[tool.directory.sub]\nx = 1\n"
      "[[tool.directory]]\nhost = \"/h2\"\ncontainer = \"/c2\"\n"
      "[[tool.secret]]\nenv = \"TOKEN\"\nsecret_store = { service = \"gh\", n = 2 }\ncommand = [\"pass\", \"x\"]\n");
  const tomldoc::Item tool = tool_table(document);
  // The listed keys come first in their fixed order, whatever the order in the file, and other
  // keys such as extra follow. The inline table is flattened to nested.a, while the
  // [tool.directory.sub] table does not show up in the text at all.
  EXPECT_EQ(join(collect_nested_entry_keys(tool.get("directory"), directory_entry_keys())),
            "host=\"~/h\", container=\"/c\", mode=\"rw\", extra=3, nested.a=1; host=\"/h2\", container=\"/c2\"");
  EXPECT_EQ(join(collect_nested_entry_keys(tool.get("secret"), secret_entry_keys())),
            "env=\"TOKEN\", command=[\"pass\", \"x\"], secret_store.service=\"gh\", secret_store.n=2");
  EXPECT_TRUE(collect_nested_entry_keys(tool.get("missing"), directory_entry_keys()).empty());
  // "name" exists but is a string, which is treated like a missing key.
  EXPECT_TRUE(collect_nested_entry_keys(tool.get("name"), directory_entry_keys()).empty());
}

TEST(ParseNestedEntries, RoundTripOfWrittenEntries) {
  const std::string text = "[[tool]]\nname = \"t\"\n";
  // The semicolon in "/c;d" is inside quotes and does not end the entry. Bare words are typed by
  // their look: rw becomes a string, true a boolean and 7 an integer.
  EXPECT_EQ(reparse(text, "directory", "host=\"~/a b\", container=\"/c;d\"; host=\"/x\", mode=rw, create=true, n=7"),
            "[[tool]]\nname = \"t\"\n\n"
            "[[tool.directory]]\nhost = \"~/a b\"\ncontainer = \"/c;d\"\n\n"
            "[[tool.directory]]\nhost = \"/x\"\nmode = \"rw\"\ncreate = true\nn = 7\n");
}

TEST(ParseNestedEntries, MapsCommandsAndRepeats) {
  tomldoc::Item tool = tomldoc::Item::table();
  ASSERT_TRUE(parse_nested_entries(
      tool, "secret",
      "env=A, secret_store.service=\"gh\", 0.host=\"/p\", command=[\"a\", \"b\"], env=B, secret_store.service=x"));
  auto array = tool.get("secret");
  ASSERT_TRUE(array && array->is_array_of_tables());
  ASSERT_EQ(array->tables.size(), 1u);
  const tomldoc::Item& entry = array->tables[0];
  // Six pairs collapse into four keys. The second env replaces the value but keeps the first
  // position. Dotted keys are gathered into inline tables that come after the plain keys, with "0"
  // ahead of "secret_store" although the text names them the other way round.
  ASSERT_EQ(entry.entries.size(), 4u);
  EXPECT_EQ(entry.entries[0].key, "env");
  EXPECT_EQ(entry.entries[0].item.value.string_value, "B");
  EXPECT_EQ(entry.entries[1].key, "command");
  EXPECT_EQ(entry.entries[1].item.value.render(), "[\"a\", \"b\"]");
  EXPECT_EQ(entry.entries[2].key, "0");
  EXPECT_EQ(entry.entries[2].item.value.render(), "{ host = \"/p\" }");
  EXPECT_EQ(entry.entries[3].key, "secret_store");
  EXPECT_EQ(entry.entries[3].item.value.render(), "{ service = \"x\" }");
}

TEST(ParseNestedEntries, BlankRemovesAndSeparatorsAloneLeaveAnEmptyArray) {
  tomldoc::Item tool = tomldoc::Item::table();
  // A lone separator is not blank text: it holds no entries, so the key stays as an array without
  // tables. Only whitespace removes the key.
  ASSERT_TRUE(parse_nested_entries(tool, "directory", ";"));
  auto array = tool.get("directory");
  ASSERT_TRUE(array && array->is_array_of_tables());
  EXPECT_TRUE(array->tables.empty());
  ASSERT_TRUE(parse_nested_entries(tool, "directory", "   "));
  EXPECT_FALSE(tool.get("directory"));
}

TEST(ParseNestedEntries, FailuresLeaveTheToolUnchanged) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first case fails in its second entry, after a valid one, which shows that nothing is
  // stored until the whole text has been accepted. In the last case the array itself parses, but
  // its element is an integer.
  for (const Case& c : {
           Case{"host=\"/a\"; nonsense", "expected key=value pair, got 'nonsense'"},
           Case{"=x", "expected non-empty key=value pair, got '=x'"},
           Case{"command=[1]", "command must contain only strings"},
       }) {
    tomldoc::Document document = parse("[[tool]]\nname = \"t\"\n[[tool.directory]]\nhost = \"/old\"\n");
    tomldoc::Item tool = tool_table(document);
    auto parsed = parse_nested_entries(tool, "directory", c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(tool.get("directory")->tables.at(0).get("host")->value.string_value, "/old");
  }
  tomldoc::Item tool = tomldoc::Item::table();
  auto parsed = parse_nested_entries(tool, "secret", "command=word");
  ASSERT_FALSE(parsed);
  // Only the start of the message is compared, since more detail follows the colon.
  EXPECT_TRUE(parsed.error().message.starts_with("command must be a TOML string array: ")) << parsed.error().message;
}

TEST(EditNestedEntries, KeysAndSubTablesTheTextLeavesStay) {
  const std::string text =
      "[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"A\"\nsecret_store = {service=\"gh\",  name = \"x\"}  # store\n"
      "[tool.secret.sub]\nx = 1\n";
  struct Case {
    const char* secrets;
    std::string expected;
  };
  // The first case changes env alone, so secret_store keeps its uneven spacing. The second changes
  // a value inside secret_store, which is therefore written anew with regular spacing, though its
  // trailing comment stays. The third leaves env out, which deletes it. The sub table cannot be
  // expressed in the text, so it must survive all three.
  for (const Case& c : {
           Case{"env=\"B\", secret_store.service=\"gh\", secret_store.name=\"x\"",
                "[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"B\"\nsecret_store = {service=\"gh\",  name = \"x\"}  # store\n"
                "[tool.secret.sub]\nx = 1\n"},
           Case{"env=\"A\", secret_store.service=\"gh\", secret_store.name=y",
                "[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"A\"\nsecret_store = { service = \"gh\", name = \"y\" }  # store\n"
                "[tool.secret.sub]\nx = 1\n"},
           Case{"secret_store.service=\"gh\", secret_store.name=\"x\"",
                "[[tool]]\nname = \"t\"\n[[tool.secret]]\nsecret_store = {service=\"gh\",  name = \"x\"}  # store\n"
                "[tool.secret.sub]\nx = 1\n"},
       }) {
    tomldoc::Document document = parse(text);
    ASSERT_TRUE(edit_nested_entries(document, {std::string("tool"), std::size_t{0}}, "secret", c.secrets)) << c.secrets;
    EXPECT_EQ(document.render(), c.expected) << c.secrets;
  }
}

TEST(EditNestedEntries, WithoutAnArrayOfTablesTheKeyIsWrittenWhole) {
  tomldoc::Document document = parse("[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"A\"\n");
  // The tool has no directory tables to merge with, so the array is created from the text. An
  // array of integers is accepted for host; the strings-only rule seen above is for command.
  ASSERT_TRUE(edit_nested_entries(document, {std::string("tool"), std::size_t{0}}, "directory", "host=[1, 2]"));
  EXPECT_EQ(document.render(),
            "[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"A\"\n\n[[tool.directory]]\nhost = [1, 2]\n");
  // Blank text takes the array out again together with the empty line before it, giving back the
  // starting text exactly.
  ASSERT_TRUE(edit_nested_entries(document, {std::string("tool"), std::size_t{0}}, "directory", " "));
  EXPECT_EQ(document.render(), "[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"A\"\n");
  // The first entry alone would have changed env to "B"; the error in the second must keep that
  // change out of the document.
  auto failed = edit_nested_entries(document, {std::string("tool"), std::size_t{0}}, "secret", "env=\"B\"; nonsense");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "expected key=value pair, got 'nonsense'");
  EXPECT_EQ(document.render(), "[[tool]]\nname = \"t\"\n[[tool.secret]]\nenv = \"A\"\n");
}

TEST(ParseValueText, Table) {
  struct Case {
    const char* text;
    tomldoc::ValueKind kind;
    const char* rendered;
  };
  using K = tomldoc::ValueKind;
  // Text that reads as no other value becomes a string holding all of it, so an unclosed quote or
  // bracket is not an error. Plain decimal numbers are normalised (+7 to 7, -007 to -7, 1e3 to
  // 1000.0), while 1_000, 0x1F, arrays, inline tables and dates keep their spelling.
  // 12345678901234567890 exceeds the signed 64-bit maximum of 9223372036854775807 and turns into a
  // float. "False" is a string because TOML booleans are lower case.
  for (const Case& c : {
           Case{"\"a;b\\tc\"", K::String, "\"a;b\\tc\""},
           Case{"'lit'", K::String, "\"lit\""},
           Case{"\"unclosed", K::String, "\"\\\"unclosed\""},
           Case{"true", K::Boolean, "true"},
           Case{"False", K::String, "\"False\""},
           Case{"+7", K::Integer, "7"},
           Case{"-007", K::Integer, "-7"},
           Case{"1e3", K::Float, "1000.0"},
           Case{"12345678901234567890", K::Float, "1.2345678901234567e+19"},
           Case{"inf", K::Float, "inf"},
           Case{"1_000", K::Integer, "1_000"},
           Case{"0x1F", K::Integer, "0x1F"},
           Case{"[1, 2]", K::Array, "[1, 2]"},
           Case{"[ \"a\",'b' ]", K::Array, "[ \"a\",'b' ]"},
           Case{"{a = 1}", K::InlineTable, "{a = 1}"},
           Case{"1979-05-27", K::LocalDate, "1979-05-27"},
           Case{"1979-05-27T07:32:00Z", K::OffsetDateTime, "1979-05-27T07:32:00Z"},
           Case{"07:32:00", K::LocalTime, "07:32:00"},
           Case{"[1, 2", K::String, "\"[1, 2\""},
           Case{"{a = }", K::String, "\"{a = }\""},
           Case{"rw", K::String, "\"rw\""},
           Case{"~/a b", K::String, "\"~/a b\""},
       }) {
    // The function returns a plain Value with no error path, so each row has to produce one.
    tomldoc::Value value = parse_value_text(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(value.render(), c.rendered) << c.text;
  }
}

}  // namespace
}  // namespace kiv::editor
