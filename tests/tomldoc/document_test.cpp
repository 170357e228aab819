/*
 * Checks a TOML document that keeps its source text, so that an edit leaves the bytes around it
 * alone. Text enters through Document::parse or parse_value, items are addressed by a Path of keys
 * and table indexes, and render gives the text back for comparison as a whole. A separate TOML
 * library, asked through toml_reader_accepts, also judges whether texts are valid, so the edited
 * output does not depend on the parser under test alone. Tables of cases drive the round trips,
 * the errors and the edits.
 */
#include "tomldoc/document.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "util/toml_library.h"

namespace kiv::tomldoc {
namespace {

// Turns the library's parse_error into false. Other exceptions pass through and fail the running
// test.
bool toml_reader_accepts(const std::string& text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

// Parses a text that the test expects to be valid. A failure is recorded with its message, but the
// caller goes on with an empty Document, so later checks in the same test may fail as a
// consequence.
Document parsed(const std::string& text) {
  auto document = Document::parse(text);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().display());
  return document ? std::move(*document) : Document();
}

// ---- round trip -------------------------------------------------------------------------

struct RoundTripCase {
  const char* description;
  const char* text;
};

// Texts whose details would be lost if the document kept just decoded values: signs, digit
// separators, hexadecimal letter case, CR LF line ends, trailing commas and blanks inside empty
// brackets. The integers include both ends of the signed 64-bit range. The byte order mark is a
// string literal of its own because a hex escape takes as many hex digits as follow, so the "a" of
// the key would otherwise become part of it.
const RoundTripCase ROUND_TRIP[] = {
    {"empty", ""},
    {"only comments and blank lines", "# a comment\n\n   # indented\n\n"},
    {"no final line break", "[sandbox]\nimage = \"x\""},
    {"comment at the end without a line break", "a = 1\n# end"},
    {"CRLF line ends", "# head\r\n[sandbox]\r\nimage = \"x\" # note\r\n\r\n[[mount]]\r\nhost = '/a'\r\n"},
    {"byte order mark", "\xEF\xBB\xBF" "a = 1\n"},
    {"spacing around keys and equals", "  a\t=\t1   \n b.c   .  d= 2\n\"quoted key\" = 3\n'literal key' = 4\n"},
    {"integers", "a = 42\nb = +17\nc = -0\nd = 1_000_000\ne = 0xDEAD_beef\nf = 0o755\ng = 0b1101\n"
                 "h = -9223372036854775808\ni = 9223372036854775807\n"},
    {"floats", "a = 3.1415\nb = -0.01\nc = 5e+22\nd = 1e06\ne = -2E-2\nf = 6.626e-34\ng = 224_617.445_991\n"
               "h = inf\ni = +inf\nj = -inf\nk = nan\nl = +nan\nm = -nan\nn = 0.0\n"},
    {"booleans", "t = true\nf = false\n"},
    {"date-times", "odt1 = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27T00:32:00-07:00\n"
                   "odt3 = 1979-05-27T00:32:00.999999+07:00\nodt4 = 1979-05-27 07:32:00Z\n"
                   "ldt = 1979-05-27T07:32:00\nld = 1979-05-27\nlt = 07:32:00\nlt2 = 00:32:00.999999\n"},
    {"basic strings with escapes", "s = \"tab\\there \\\"quoted\\\" \\\\ \\u00e9 \\U0001F600 \\b\\f\\n\\r\"\n"},
    {"literal strings", "s = 'C:\\Users\\nodejs\\templates'\nt = '<\\i\\c*\\s*>'\n"},
    {"multi-line basic strings", "s = \"\"\"\nRoses are red\nViolets are blue\"\"\"\n"
                                 "t = \"\"\"\\\n   The quick \\\n   fox.\\\n   \"\"\"\n"
                                 "u = \"\"\"Here are two quotes: \"\". Simple.\"\"\"\n"
                                 "v = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n"},
    {"multi-line literal strings", "re = '''I [dw]on't need \\d{2} apples'''\n"
                                   "lines = '''\nThe first newline is\ntrimmed in raw strings.\n'''\n"
                                   "q = ''''That,' she said, 'is still pointless.''''\n"},
    {"arrays", "a = [ 1, 2, 3 ]\nb = [\"red\", 'yellow', \"\"\"green\"\"\"]\nc = [ [ 1, 2 ], [\"a\", 'b'] ]\n"
               "d = [\n  1,\n  2, # two\n  # lonely comment\n]\ne = []\nf = [ ]\ng = [1,]\n"},
    {"inline tables", "name = { first = \"Tom\", last = \"Preston-Werner\" }\npoint = {x=1,y=2}\n"
                      "animal = { type.name = \"pug\" }\nempty = {}\nspaced = {  }\n"},
    {"tables and sub-tables", "[table]\nkey = 1\n\n[table.sub]   # comment\nk = 2\n\n[ other . \"quoted.part\" ]\nv = 3\n"},
    {"super-table defined after its sub-table", "[x.y.z.w]\na = 1\n[x]\nb = 2\n"},
    {"dotted keys", "fruit.apple.color = \"red\"\nfruit.apple.taste.sweet = true\nfruit.orange = 2\n"},
    {"arrays of tables with nested arrays", "[[fruits]]\nname = \"apple\"\n\n[fruits.physical]\ncolor = \"red\"\n\n"
                                            "[[fruits.varieties]]\nname = \"red delicious\"\n\n[[fruits]]\nname = \"banana\"\n"
                                            "\n[[fruits.varieties]]\nname = \"plantain\"\n"},
    {"indented tables", "[a]\n  x = 1\n  [a.b]\n    y = 2\n"},
};

TEST(TomlDocumentRoundTrip, RendersEveryParsedTextByteForByte) {
  for (const RoundTripCase& entry : ROUND_TRIP) {
    SCOPED_TRACE(entry.description);
    // The library is asked first, so that a mistake in the table shows up as such and not as a
    // fault of the parser. A failed ASSERT ends the whole test; a failed comparison below goes on
    // to the next case.
    ASSERT_TRUE(toml_reader_accepts(entry.text)) << "the corpus must be valid TOML";
    auto document = Document::parse(entry.text);
    ASSERT_TRUE(document.has_value()) << document.error().display();
    EXPECT_EQ(document->render(), entry.text);
  }
}

TEST(TomlDocumentRoundTrip, DecodesWhatItKeeps) {
  Document document = parsed(
      "s = \"\"\"\\\n   a \\\n   b\"\"\"\nl = '''\nraw\\n'''\ni = 0x1F\nf = 1_0.5e1\nd = 1979-05-27\n"
      "[t]\nk.m = \"v\"\n[[arr]]\nx = 1\n[[arr]]\nx = 2\n");
  // A backslash at the end of a line removes the line break and the blanks that start the next
  // line. The two continued lines thus join to "a b".
  EXPECT_EQ(document.get({"s"})->value.string_value, "a b");
  // The line break right after the opening quotes is dropped. The backslash and "n" stay two
  // characters, as literal strings have no escapes.
  EXPECT_EQ(document.get({"l"})->value.string_value, "raw\\n");
  EXPECT_EQ(document.get({"i"})->value.integer_value, 31);
  // The separator is skipped and the exponent applied: 10.5 times 10 is 105.
  EXPECT_DOUBLE_EQ(document.get({"f"})->value.float_value, 105.0);
  EXPECT_EQ(document.get({"d"})->value.kind, ValueKind::LocalDate);
  // A date has its kind checked and its text rendered, which shows that the spelling is kept
  // beside the decoded kind.
  EXPECT_EQ(document.get({"d"})->value.render(), "1979-05-27");
  // The header [t] and the dotted key k.m form one path, so a reader need not know which of the
  // two styles the file uses.
  EXPECT_EQ(document.get({"t", "k", "m"})->value.string_value, "v");
  // An unsigned number in a path picks a table of an array, counted from 0, so 1 is the second
  // [[arr]].
  EXPECT_EQ(document.get({"arr", 1u, "x"})->value.integer_value, 2);
  EXPECT_EQ(document.get({"arr"})->tables.size(), 2u);
  // An index just past the end and an unknown key both give an empty result, not an error.
  EXPECT_FALSE(document.get({"arr", 2u}).has_value());
  EXPECT_FALSE(document.get({"missing"}).has_value());
}

TEST(TomlDocumentRoundTrip, ReadsInlineTablesAsTables) {
  Document document = parsed("sandbox = { image = \"x\", lock.name = \"y\" }\n");
  auto sandbox = document.get({"sandbox"});
  ASSERT_TRUE(sandbox.has_value());
  // An inline table is both at once: a value, because it stands behind an equals sign, and a table
  // to look into. Code that tests is_value first must not take it for a plain scalar.
  EXPECT_TRUE(sandbox->is_value());
  EXPECT_TRUE(sandbox->is_table_like());
  EXPECT_EQ(sandbox->get("image")->value.string_value, "x");
  EXPECT_EQ(sandbox->get("lock")->get("name")->value.string_value, "y");
  // The same item is reached in one call by path as by the chained get calls above, through the
  // inline table and its dotted key.
  EXPECT_EQ(document.get({"sandbox", "lock", "name"})->value.string_value, "y");
}

TEST(TomlDocumentRoundTrip, ListsTableKeysInDocumentOrder) {
  Document document = parsed("[b]\nz = 1\na = 2\n[a]\n[b.c]\n");
  // The empty path names the root table. Reading it works, whereas setting a value there is
  // refused.
  auto root = document.get({});
  ASSERT_TRUE(root.has_value());
  // [b.c] adds nothing to the root, because it belongs to b even though [a] stands between the
  // two.
  ASSERT_EQ(root->entries.size(), 2u);
  // The order is that of first appearance, not of the alphabet: b before a, and z before a inside
  // b.
  EXPECT_EQ(root->entries[0].key, "b");
  EXPECT_EQ(root->entries[1].key, "a");
  auto b = document.get({"b"});
  ASSERT_EQ(b->entries.size(), 3u);
  EXPECT_EQ(b->entries[0].key, "z");
  EXPECT_EQ(b->entries[1].key, "a");
  EXPECT_EQ(b->entries[2].key, "c");
}

// ---- errors -----------------------------------------------------------------------------

struct ErrorCase {
  const char* text;
  const char* display;
};

TEST(TomlDocumentErrors, RefusesWhatTheTomlReaderRefusesWithItsPosition) {
  // Lines and columns count from 1. In the third case the opening quote is at column 5 and the 12
  // letters fill 6 to 17, so the line break that ends the string too early is at 18. The messages
  // are compared in full, so a change of wording fails here as well.
  const ErrorCase cases[] = {
      {"a = 1\na = 2\n", "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2, column 5"},
      {"[sandbox]\nimage = \n", "Error while parsing key-value pair: expected value, saw '\\n' at line 2, column 9"},
      {"a = \"unterminated\n", "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited at line 1, column 18"},
  };
  for (const ErrorCase& entry : cases) {
    SCOPED_TRACE(entry.text);
    auto document = Document::parse(entry.text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().display(), entry.display);
  }
}

TEST(TomlDocumentErrors, RefusesExcessiveNestingBeforeReading) {
  // The nesting is balanced, so the depth is the sole reason for the refusal.
  std::string deep = "a = " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto document = Document::parse(deep);
  ASSERT_FALSE(document.has_value());
  // The text before the brackets takes four columns, so column 132 is that of the 128th bracket.
  EXPECT_EQ(document.error().display(), "a value nests deeper than 128 levels at line 1, column 132");
}

TEST(TomlDocumentErrors, EscapesControlCharactersInTheDisplay) {
  ParseError error{"bad \x1b[31m text", 3, 4};
  // The message can quote the document's own text. Escaping the ESC character keeps it from acting
  // as a colour sequence when the error is printed to a terminal.
  EXPECT_EQ(error.display(), "bad \\u{1b}[31m text at line 3, column 4");
}

// ---- values -----------------------------------------------------------------------------

TEST(TomlValue, WritesNewValuesCanonically) {
  EXPECT_EQ(Value::string("plain").render(), "\"plain\"");
  EXPECT_EQ(Value::string("q\"b\\s\ttab\nnl\r\x01\x7f\x1b").render(), "\"q\\\"b\\\\s\\ttab\\nnl\\r\\u0001\\u007F\\u001B\"");
  EXPECT_EQ(Value::string("caf\xc3\xa9").render(), "\"caf\xc3\xa9\"");
  // A byte that is not valid UTF-8 is written as U+FFFD, since a TOML file has to be valid UTF-8.
  EXPECT_EQ(Value::string("bad\xff").render(), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(Value::integer(-42).render(), "-42");
  // The ".0" is needed: a plain "5" would be read back as an integer.
  EXPECT_EQ(Value::floating(5).render(), "5.0");
  EXPECT_EQ(Value::floating(2.5).render(), "2.5");
  EXPECT_EQ(Value::floating(-INFINITY).render(), "-inf");
  EXPECT_EQ(Value::floating(NAN).render(), "nan");
  EXPECT_EQ(Value::boolean(true).render(), "true");
  EXPECT_EQ(Value::string_array({"git", "make"}).render(), "[\"git\", \"make\"]");
  EXPECT_EQ(Value::array({}).render(), "[]");
  // A key with a blank in it cannot be bare, so it is quoted, while "service" stays as it is.
  EXPECT_EQ(Value::inline_table({{"service", Value::string("kiv")}, {"a b", Value::integer(1)}}).render(),
            "{ service = \"kiv\", \"a b\" = 1 }");
  EXPECT_EQ(Value::inline_table({}).render(), "{}");
  // Repeats the escaped text expected above and has the library read it, so the escapes are
  // checked against TOML and not just against this test's own idea of them.
  for (const char* text : {"\"q\\\"b\\\\s\\ttab\\nnl\\r\\u0001\\u007F\\u001B\""}) {
    EXPECT_TRUE(toml_reader_accepts(std::string("v = ") + text));
  }
}

TEST(TomlValue, ParsesOneValueWithItsSpelling) {
  auto value = parse_value("[\"git\",  'make' ]");
  ASSERT_TRUE(value.has_value()) << value.error().display();
  // The double blank, the single quotes and the blank before the bracket survive, so a value typed
  // by hand can be placed in a document as it was written.
  EXPECT_EQ(value->render(), "[\"git\",  'make' ]");
  ASSERT_EQ(value->elements.size(), 2u);
  EXPECT_EQ(value->elements[1].value.string_value, "make");

  // A bare word is refused and not taken for a string, so a caller that accepts unquoted text has
  // to handle this error itself.
  auto bare = parse_value("ls");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().display(), "Error while parsing value: could not determine value type at line 1, column 1");

  auto extra = parse_value("1\nb = 2");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().line, 2u);
}

// ---- edits ------------------------------------------------------------------------------

enum class Operation { Set, Remove, AppendTable, RemoveTable };

// One edit and the whole text expected after it. The item is used by Set and AppendTable and the
// index by RemoveTable; the other operations ignore them, and their rows fill the places with
// Item() and 0.
struct EditCase {
  const char* description;
  const char* before;
  Operation operation;
  Path path;
  Item item;
  std::size_t index;
  const char* after;
};

// Builds a table from pairs in the given order. The parameter is a copy of its own, so the items
// can be moved out of it.
Item table_of(std::vector<std::pair<std::string, Item>> entries) {
  Item table = Item::table();
  for (auto& [key, item] : entries) table.set(key, std::move(item));
  return table;
}

Item string_item(const char* text) { return Item::of(Value::string(text)); }

// The cases follow from how TOML assigns lines to headers. A new [[tool]] goes after the
// sub-tables of the last one, since [[tool.directory]] belongs to the nearest [[tool]] above it
// and would otherwise change owner. For the same reason a new key goes before the sub-tables:
// "mode" below [[tool.directory]] would be a key of the directory.
std::vector<EditCase> edit_cases() {
  // Shared by several cases. It has a comment above a key, one behind a value, an array over
  // several lines, and a comment above the first of two [[mount]] tables. Removing the whole array
  // of tables takes "# mounts follow" with it, while removing just the second table leaves that
  // comment in place.
  const char* config =
      "# kiv configuration\n"
      "\n"
      "[sandbox]\n"
      "# the image\n"
      "image = \"localhost/x:latest\"  # keep me\n"
      "extra_dnf_packages = [\n"
      "  \"git\",\n"
      "]\n"
      "\n"
      "# mounts follow\n"
      "[[mount]]\n"
      "host = \"/a\"\n"
      "\n"
      "[[mount]]\n"
      "host = \"/b\"\n";
  // Replacing a value keeps the comments around it; removing a key takes the one above and the one
  // behind. A new key goes right after its table's last entry, before the blank line and the
  // comment that lead to the next header. "browser = 5" has to stand above the first header,
  // because below [update] it would belong to update. When the only dotted key of a table is
  // replaced, its line goes and the table is written anew under a header at the end. A new table
  // is set off by a blank line.
  return {
      {"replace a value in place keeps its comments", config, Operation::Set, {"sandbox", "image"},
       string_item("other"), 0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"other\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\n\n[[mount]]\nhost = \"/b\"\n"},
      {"replace a multi-line array by a one-line array", config, Operation::Set, {"sandbox", "extra_dnf_packages"},
       Item::of(Value::string_array({"git", "ripgrep"})), 0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\n"
       "extra_dnf_packages = [\"git\", \"ripgrep\"]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\n\n[[mount]]\nhost = \"/b\"\n"},
      {"append a key at the end of its table", config, Operation::Set, {"sandbox", "enabled_agents"},
       Item::of(Value::string_array({"pi"})), 0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\nenabled_agents = [\"pi\"]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\n\n[[mount]]\nhost = \"/b\"\n"},
      {"a missing table is created at the end", "[sandbox]\nimage = \"x\"\n", Operation::Set,
       {"browser", "enabled"}, Item::of(Value::boolean(true)), 0,
       "[sandbox]\nimage = \"x\"\n\n[browser]\nenabled = true\n"},
      {"a missing table after a file without a final line break", "[sandbox]\nimage = \"x\"", Operation::Set,
       {"update", "minimum_release_age"}, Item::of(Value::integer(60)), 0,
       "[sandbox]\nimage = \"x\"\n\n[update]\nminimum_release_age = 60\n"},
      {"a new key in an empty document", "", Operation::Set, {"sandbox", "image"}, string_item("x"), 0,
       "[sandbox]\nimage = \"x\"\n"},
      {"CRLF documents get CRLF lines", "[sandbox]\r\nimage = \"x\"\r\n", Operation::Set, {"sandbox", "cache_dir"},
       string_item("~/c"), 0, "[sandbox]\r\nimage = \"x\"\r\ncache_dir = \"~/c\"\r\n"},
      {"indentation of the table's keys is followed", "[sandbox]\n  image = \"x\"\n\n[other]\n", Operation::Set,
       {"sandbox", "cache_dir"}, string_item("c"), 0, "[sandbox]\n  image = \"x\"\n  cache_dir = \"c\"\n\n[other]\n"},
      {"a key of an inline table is replaced in place", "sandbox = { image = \"x\", cache_dir = \"c\" } # s\n",
       Operation::Set, {"sandbox", "image"}, string_item("y"), 0,
       "sandbox = { image = \"y\", cache_dir = \"c\" } # s\n"},
      {"a key is appended to an inline table", "sandbox = { image = \"x\" }\n", Operation::Set,
       {"sandbox", "enabled_agents"}, Item::of(Value::string_array({"pi", "codex"})), 0,
       "sandbox = { image = \"x\", enabled_agents = [\"pi\", \"codex\"] }\n"},
      {"a key is appended to an empty inline table", "sandbox = {}\n", Operation::Set, {"sandbox", "image"},
       string_item("x"), 0, "sandbox = { image = \"x\" }\n"},
      {"a table written with dotted keys grows a dotted key", "sandbox.image = \"x\"\nother = 1\n", Operation::Set,
       {"sandbox", "cache_dir"}, string_item("c"), 0, "sandbox.image = \"x\"\nsandbox.cache_dir = \"c\"\nother = 1\n"},
      {"a table known only from its sub-table gets its own header", "[tool.sub]\nx = 1\n", Operation::Set,
       {"tool", "name"}, string_item("n"), 0, "[tool]\nname = \"n\"\n[tool.sub]\nx = 1\n"},
      {"a value under a table's key replaces the table", "[browser]\nenabled = true\n\n[update]\nx = 1\n",
       Operation::Set, {"browser"}, Item::of(Value::integer(5)), 0, "browser = 5\n\n[update]\nx = 1\n"},
      {"a table replaces a value", "browser = 5\n[update]\nx = 1\n", Operation::Set, {"browser"}, Item::table(), 0,
       "[update]\nx = 1\n\n[browser]\n"},
      {"a key of a table of an array is replaced", config, Operation::Set, {"mount", 1u, "host"}, string_item("/c"),
       0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\n\n[[mount]]\nhost = \"/c\"\n"},
      {"a key is added to the first table of an array", config, Operation::Set, {"mount", 0u, "mode"},
       string_item("rw"), 0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\nmode = \"rw\"\n\n[[mount]]\nhost = \"/b\"\n"},
      {"removing a key takes the comment above it", config, Operation::Remove, {"sandbox", "image"}, Item(), 0,
       "# kiv configuration\n\n[sandbox]\nextra_dnf_packages = [\n  \"git\",\n]\n\n# mounts follow\n[[mount]]\n"
       "host = \"/a\"\n\n[[mount]]\nhost = \"/b\"\n"},
      {"removing a table takes its sub-tables", "[a]\nx = 1\n\n[b]\ny = 2\n\n[b.c]\nz = 3\n\n[d]\nw = 4\n",
       Operation::Remove, {"b"}, Item(), 0, "[a]\nx = 1\n\n[d]\nw = 4\n"},
      {"removing a dotted table", "a.b = 1\na.c = 2\nd = 3\n", Operation::Remove, {"a"}, Item(), 0, "d = 3\n"},
      {"removing a key of an inline table", "t = { a = 1, b = 2, c = 3 }\n", Operation::Remove, {"t", "b"}, Item(), 0,
       "t = { a = 1, c = 3 }\n"},
      {"removing the last key of an inline table", "t = { a = 1, b = 2 }\n", Operation::Remove, {"t", "b"}, Item(), 0,
       "t = { a = 1 }\n"},
      {"removing the only key of an inline table", "t = { a = 1 }\n", Operation::Remove, {"t", "a"}, Item(), 0,
       "t = {}\n"},
      {"removing a whole array of tables", config, Operation::Remove, {"mount"}, Item(), 0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\n"},
      {"appending a table to an array", config, Operation::AppendTable, {"mount"},
       table_of({{"host", string_item("/c")}, {"create", Item::of(Value::boolean(false))}}), 0,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\n\n[[mount]]\nhost = \"/b\"\n\n[[mount]]\n"
       "host = \"/c\"\ncreate = false\n"},
      {"appending creates the array", "[sandbox]\nimage = \"x\"\n", Operation::AppendTable, {"secret"},
       table_of({{"env", string_item("TOKEN")}}), 0, "[sandbox]\nimage = \"x\"\n\n[[secret]]\nenv = \"TOKEN\"\n"},
      {"appending goes after the last table's sub-tables",
       "[[tool]]\nname = \"a\"\n\n[[tool.directory]]\nhost = \"/x\"\n\n[other]\nk = 1\n", Operation::AppendTable,
       {"tool"}, table_of({{"name", string_item("b")}}), 0,
       "[[tool]]\nname = \"a\"\n\n[[tool.directory]]\nhost = \"/x\"\n\n[[tool]]\nname = \"b\"\n\n[other]\nk = 1\n"},
      {"a nested array of tables is set in the right table",
       "[[tool]]\nname = \"a\"\n\n[[tool]]\nname = \"b\"\n", Operation::Set, {"tool", 0u, "directory"},
       [] {
         // An array of tables is put together by hand here: the kind marks it as written with
         // [[...]] headers, and the tables hold its entries. Set under tool 0, its header must
         // come before the second [[tool]], or the directory would belong to "b".
         Item array;
         array.kind = ItemKind::ArrayOfTables;
         array.tables.push_back(table_of({{"host", string_item("/h")}}));
         return array;
       }(),
       0, "[[tool]]\nname = \"a\"\n\n[[tool.directory]]\nhost = \"/h\"\n\n[[tool]]\nname = \"b\"\n"},
      {"removing a table of an array with its sub-tables",
       "[[tool]]\nname = \"a\"\n\n[[tool.directory]]\nhost = \"/x\"\n\n[[tool]]\nname = \"b\"\n",
       Operation::RemoveTable, {"tool"}, Item(), 0, "\n[[tool]]\nname = \"b\"\n"},
      {"removing the last table of an array", config, Operation::RemoveTable, {"mount"}, Item(), 1,
       "# kiv configuration\n\n[sandbox]\n# the image\nimage = \"localhost/x:latest\"  # keep me\nextra_dnf_packages = [\n"
       "  \"git\",\n]\n\n# mounts follow\n[[mount]]\nhost = \"/a\"\n"},
      {"a new string with control characters is escaped", "[s]\n", Operation::Set, {"s", "v"},
       string_item("a\nb\x1b"), 0, "[s]\nv = \"a\\nb\\u001B\"\n"},
      {"keys that cannot be bare are quoted", "[s]\n", Operation::Set, {"s", "a b.c"}, Item::of(Value::integer(1)), 0,
       "[s]\n\"a b.c\" = 1\n"},
      {"a table with values and sub-tables becomes headers", "", Operation::Set, {"t"},
       table_of({{"sub", table_of({{"x", Item::of(Value::integer(1))}})}, {"k", Item::of(Value::integer(2))}}), 0,
       "[t]\nk = 2\n\n[t.sub]\nx = 1\n"},
      {"replacing the only key of a dotted table keeps the table", "sandbox.extra_dnf_packages.x = 1\nother = 2\n",
       Operation::Set, {"sandbox", "extra_dnf_packages"}, Item::of(Value::string_array({"git"})), 0,
       "other = 2\n\n[sandbox]\nextra_dnf_packages = [\"git\"]\n"},
      {"a value replaces a dotted table inside an inline table", "s = { a.b = 1, c = 2 }\n", Operation::Set,
       {"s", "a"}, Item::of(Value::integer(3)), 0, "s = { c = 2, a = 3 }\n"},
      {"a key goes before the sub-tables of a table of an array",
       "[[tool]]\nname = \"a\"\n\n[[tool.directory]]\nhost = \"/x\"\n", Operation::Set, {"tool", 0u, "mode"},
       string_item("ro"), 0, "[[tool]]\nname = \"a\"\nmode = \"ro\"\n\n[[tool.directory]]\nhost = \"/x\"\n"},
      {"a file ending in comments gets the new table after them", "[a]\nx = 1\n# trailing\n", Operation::Set,
       {"b", "y"}, Item::of(Value::integer(2)), 0, "[a]\nx = 1\n# trailing\n\n[b]\ny = 2\n"},
  };
}

TEST(TomlDocumentEdit, EachEditChangesOnlyItsItemAndStaysValid) {
  for (const EditCase& entry : edit_cases()) {
    SCOPED_TRACE(entry.description);
    // Each case starts from a freshly parsed text, so no edit builds on another.
    Document document = parsed(entry.before);
    switch (entry.operation) {
      case Operation::Set: {
        // Set and append_table give back an error with a message, while the two removals return a
        // plain bool that is false when nothing was found.
        auto result = document.set(entry.path, entry.item);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        break;
      }
      case Operation::Remove:
        ASSERT_TRUE(document.remove(entry.path));
        break;
      case Operation::AppendTable: {
        auto result = document.append_table(entry.path, entry.item);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        break;
      }
      case Operation::RemoveTable:
        ASSERT_TRUE(document.remove_table(entry.path, entry.index));
        break;
    }
    // The full text is compared, so a change outside the edited item fails as surely as a wrong
    // edit.
    EXPECT_EQ(document.render(), entry.after);
    EXPECT_TRUE(toml_reader_accepts(document.render()));
    // Parses the result once more and renders it. This shows that the edited text is one that the
    // document's own parser accepts and keeps unchanged, so further edits can start from it.
    auto reread = Document::parse(document.render());
    ASSERT_TRUE(reread.has_value()) << reread.error().display();
    EXPECT_EQ(reread->render(), entry.after);
  }
}

TEST(TomlDocumentEdit, ReadsBackWhatWasSet) {
  Document document = parsed("[sandbox]\nimage = \"x\"\n");
  // Set takes a Value directly here, where the cases above pass an Item.
  ASSERT_TRUE(document.set({"sandbox", "enabled_agents"}, Value::string_array({"pi", "codex"})).has_value());
  // Reads from the same document without parsing again, so the decoded view has to follow the edit
  // and not just the text.
  auto agents = document.get({"sandbox", "enabled_agents"});
  ASSERT_TRUE(agents.has_value());
  ASSERT_EQ(agents->value.elements.size(), 2u);
  EXPECT_EQ(agents->value.elements[1].value.string_value, "codex");
}

// A path that cannot be set, with the exact message that tells where it breaks off.
struct RefusalCase {
  const char* description;
  const char* before;
  Path path;
  const char* message;
};

TEST(TomlDocumentEdit, RefusesPathsThatNameNothingAndChangesNothing) {
  // The message names the part of the path that fails and not the whole path: for a, b it is "a",
  // which holds an integer. An index is written in brackets, as in m[3]. An array of tables needs
  // an index before a key, as "x" could be meant for any of its tables.
  const RefusalCase cases[] = {
      {"through a value", "a = 1\n", {"a", "b"}, "a is not a table"},
      {"through an array of tables without an index", "[[m]]\nx = 1\n", {"m", "x"},
       "m is an array of tables: give an index"},
      {"an index out of range", "[[m]]\nx = 1\n", {"m", 3u, "x"}, "m[3] has no table at that index"},
      {"an index where there is no array", "[t]\nx = 1\n", {"t", 0u, "x"}, "t does not name an array of tables"},
      {"an empty path", "a = 1\n", {}, "the document: a value is set under a key"},
  };
  for (const RefusalCase& entry : cases) {
    SCOPED_TRACE(entry.description);
    Document document = parsed(entry.before);
    // The value itself is valid, so the refusal comes from the path.
    auto result = document.set(entry.path, Value::integer(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), entry.message);
    // A refused edit must leave the text as it was, with no half-made tables on the way to the
    // target.
    EXPECT_EQ(document.render(), entry.before);
  }
}

TEST(TomlDocumentEdit, AppendTableRefusesAnInlineArray) {
  // This array holds a table but is written as a value behind an equals sign. A [[mount]] header
  // added to it would define the same key twice, which TOML forbids.
  Document document = parsed("mount = [{ host = \"/a\" }]\n");
  auto result = document.append_table({"mount"}, Item::table());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "mount is not an array of tables");
  // The same distinction holds for removal: index 0 exists in the inline array, yet remove_table
  // returns false. An absent key gives false as well.
  EXPECT_FALSE(document.remove_table({"mount"}, 0));
  EXPECT_FALSE(document.remove({"absent"}));
}

}  // namespace
}  // namespace kiv::tomldoc
