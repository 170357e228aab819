/*
 * Checks the strict JSON path from text to typed records: the text is first parsed into a Node
 * tree, then a Decoder specialization turns a node into a C++ value through a RecordSchema or a
 * table of enum spellings. Whole error texts are compared, position included, so wording and
 * column counting are part of what is fixed here. Further tests go below the record layer, with
 * parse_document alone for string scanning and depth, or beside it, with the lenient parser and
 * the two writers. The Decoder specializations must come before the first read that needs them,
 * since the templates select them at compile time.
 */
#include "json/record_reader.h"

#include <array>

#include <gtest/gtest.h>

#include "json/value.h"

namespace kiv::json {

// A small record family that exercises every rule of the mechanism: required and defaulted
// keys, an enumeration, an optional nested record and a list.
enum class Color { red, green, blue };

struct Inner {
  std::string name;
};

// Only `id` is required by the schema below; a key that is absent leaves its member at the
// initializer given here.
struct Sample {
  std::string id;
  Color color = Color::red;
  // The default is not zero, so a kept default differs from a value-initialized member. The 32-bit
  // width sets the range: -1 and 4294967296 (one past the largest value) are invalid values, while
  // 1.5 is an invalid type.
  std::uint32_t count = 7;
  // Both a missing key and an explicit null leave this empty; an object must be a complete Inner,
  // so `{}` fails on the missing `name`.
  std::optional<Inner> inner;
  std::vector<std::string> tags;
};

// The order of this table is the order of the names in the "unknown variant" message. Spellings
// match by exact case, so "Red" is refused.
constexpr std::array<EnumSpelling<Color>, 3> color_spellings = {
    {{Color::red, "red"}, {Color::green, "green"}, {Color::blue, "blue"}}};

template <>
struct Decoder<Color> {
  // The middle argument appears word for word in type errors, as in "expected enum Color" when the
  // value is 3.
  static ReadResult<Color> decode(const Node& node) { return read_enum<Color>(node, "enum Color", color_spellings); }
};

template <>
struct Decoder<Inner> {
  static ReadResult<Inner> decode(const Node& node) {
    // The schema is static, so it is built at the first call and shared by later ones; its name is
    // the text shown after "expected" in type errors.
    static const RecordSchema<Inner> schema{"struct Inner", {required_field("name", &Inner::name)}};
    return read_record(node, schema);
  }
};

template <>
struct Decoder<Sample> {
  static ReadResult<Sample> decode(const Node& node) {
    // Field order here is the order in which "unknown field" messages list the accepted keys, so
    // moving a field changes the expected texts below.
    static const RecordSchema<Sample> schema{
        "struct Sample",
        {required_field("id", &Sample::id), defaulted_field("color", &Sample::color),
         defaulted_field("count", &Sample::count), defaulted_field("inner", &Sample::inner),
         defaulted_field("tags", &Sample::tags)}};
    return read_record(node, schema);
  }
};

namespace {

struct ErrorCase {
  std::string text;
  std::string display;
};

TEST(StrictJsonReader, ReportsTheFirstFaultWithLineAndColumn) {
  // Columns count bytes from 1. A key fault or a wrong scalar is placed at its last byte, a wrong
  // container at its opening bracket, and a missing field at the closing brace. In
  // `{"id":"a","id":5}` the second key fills columns 11 to 14, hence column 14; the repeat is
  // reported although the 5 is also of the wrong type.
  const std::vector<ErrorCase> cases = {
      // record rules
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id":5})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","bogus":1})",
       "unknown field `bogus`, expected one of `id`, `color`, `count`, `inner`, `tags` at line 1 column 17"},
      {R"({"Id":"a"})",
       "unknown field `Id`, expected one of `id`, `color`, `count`, `inner`, `tags` at line 1 column 5"},
      {"{\n  \"color\": \"red\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","inner":{}})", "missing field `name` at line 1 column 20"},
      {R"({"id":"a","inner":{"name":"x","name":"y"}})", "duplicate field `name` at line 1 column 36"},
      {R"({"id":"a","color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 23"},
      {R"({"id":"a","color":{"teal":null}})",
       "unknown variant `teal`, expected one of `red`, `green`, `blue` at line 1 column 25"},
      {R"({"id":"a","color":{"red":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 26"},
      {R"({"id":"a","color":3})", "invalid type: integer `3`, expected enum Color at line 1 column 19"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"id":"a","inner":[]})", "invalid type: sequence, expected struct Inner at line 1 column 19"},
      {R"({"id":"a","tags":["x",{}]})", "invalid type: map, expected a string at line 1 column 23"},
      // document rules
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {"{\"id\":\"a\"}\n]", "trailing characters at line 2 column 1"},
      {"{\"id\":\"a\xff\"}", "invalid UTF-8 at line 1 column 9"},
      {"{\"id\":\"\xc3\"}", "invalid UTF-8 at line 1 column 8"},
      {"{\"id\":\"\xed\xa0\x80\"}", "invalid UTF-8 at line 1 column 8"},
      {"{\"id\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"id":"\ud800"})", "lone surrogate in hex escape at line 1 column 8"},
      {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 10"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":-})", "invalid number at line 1 column 8"},
      {R"({"id":})", "expected value at line 1 column 7"},
  };
  for (const auto& [text, display] : cases) {
    auto result = read_document<Sample>(text);
    // Ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().display(), display) << text;
  }
}

TEST(StrictJsonReader, ListsOfRecordsStopAtTheFirstBadElement) {
  // The second element's key "x" fills columns 23 to 25. The third element lacks `id` and would
  // fail as well, but reading has stopped by then.
  auto result = read_document<std::vector<Sample>>(R"([{"id":"a"},{"id":"b","x":1},{}])");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "unknown field `x`, expected one of `id`, `color`, `count`, `inner`, `tags` at line 1 column 25");
  auto multi_line = read_document<std::vector<Sample>>("[\n  {\"id\": \"a\",\n   \"zz\": 1}\n]");
  ASSERT_FALSE(multi_line.has_value());
  EXPECT_EQ(multi_line.error().display(),
            "unknown field `zz`, expected one of `id`, `color`, `count`, `inner`, `tags` at line 3 column 7");
  auto scalar = read_document<std::vector<Sample>>(R"(["x"])");
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().display(), "invalid type: string \"x\", expected struct Sample at line 1 column 4");
  auto not_a_list = read_document<std::vector<Sample>>("{}");
  ASSERT_FALSE(not_a_list.has_value());
  EXPECT_EQ(not_a_list.error().display(), "invalid type: map, expected a sequence at line 1 column 1");
  // The 1 is no Sample either, yet the comma is reported: the syntax of the whole text is settled
  // before an element is decoded.
  auto trailing = read_document<std::vector<Sample>>(R"([1,])");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().display(), "trailing comma at line 1 column 4");
}

TEST(StrictJsonReader, ReadsDefaultsEscapesAndEnumerationForms) {
  auto sample = read_document<Sample>(
      "  {\"tags\": [\"\\u00e9\\ud83d\\ude00\", \"a\\\"b\\\\\\/\\n\"], \"color\": {\"blue\": null}, \"id\": "
      "\"x\"}\n\t");
  ASSERT_TRUE(sample.has_value()) << sample.error().display();
  EXPECT_EQ(sample->id, "x");
  // An enum value may also be written as an object with the variant as its key and null as its
  // value; the error table shows that 1 in place of null is refused.
  EXPECT_EQ(sample->color, Color::blue);
  EXPECT_EQ(sample->count, 7u);
  EXPECT_FALSE(sample->inner.has_value());
  EXPECT_EQ(sample->tags, (std::vector<std::string>{"\xc3\xa9\xf0\x9f\x98\x80", "a\"b\\/\n"}));

  // A count given as 0 must replace the default 7, so presence of the key decides and not the
  // value.
  auto with_null_inner = read_document<Sample>(R"({"id":"y","inner":null,"count":0})");
  ASSERT_TRUE(with_null_inner.has_value());
  EXPECT_FALSE(with_null_inner->inner.has_value());
  EXPECT_EQ(with_null_inner->count, 0u);
}

TEST(StrictJsonReader, MessagesEscapeControlCharactersOfNamesFromTheText) {
  auto result = read_document<Sample>("{\"id\":\"a\",\"\\u001b[31m\":1}");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("unknown field `\\u001b[31m`")) << result.error().message;
}

TEST(StrictJsonReader, LongStringsKeepEveryEscapeByteAndFault) {
  // Long runs of plain text are skipped a word at a time; each special byte at each offset in
  // and after a word must still be seen.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string before(at, 'a');
    std::string after(13, 'z');
    // Folds both outcomes into one string, so that decoded text and faults can be compared in the
    // same way.
    auto text_of = [](const std::string& json) -> std::string {
      auto document = parse_document(json);
      return document ? document->text : "error: " + document.error().display();
    };
    EXPECT_EQ(text_of("\"" + before + "\\n" + after + "\""), before + "\n" + after) << at;
    EXPECT_EQ(text_of("\"" + before + "\\\"" + after + "\""), before + "\"" + after) << at;
    EXPECT_EQ(text_of("\"" + before + "\xc3\xa9" + after + "\""), before + "\xc3\xa9" + after) << at;
    // The bare quote ends the string. With at = 5 the opening quote is column 1, the letters are 2
    // to 6, the closing quote is 7, and the first leftover letter is 8, which is at + 3.
    EXPECT_EQ(text_of("\"" + before + "\"" + after), "error: trailing characters at line 1 column " +
                                                        std::to_string(at + 3))
        << at;
    // The fault is placed on the byte itself: one column for the opening quote and `at` letters
    // come before it, so it stands at at + 2.
    EXPECT_EQ(text_of("\"" + before + "\x01" + after + "\""),
              "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2))
        << at;
    EXPECT_EQ(text_of("\"" + before + "\xff" + after + "\""),
              "error: invalid UTF-8 at line 1 column " + std::to_string(at + 2))
        << at;
  }
}

TEST(StrictJsonReader, RefusesDeepNesting) {
  // The brackets are also never closed, but the depth limit is met first: 128 open arrays pass and
  // the 129th bracket is refused, hence column 129.
  std::string deep(200, '[');
  auto result = parse_document(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "recursion limit exceeded at line 1 column 129");
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_document(fine).has_value());
}

TEST(StrictJsonReader, IgnoringSchemasSkipUnknownKeysButNotRepeatedOnes) {
  struct Loose {
    std::string name;
  };
  // This schema is handed to read_record directly, so Loose needs no Decoder specialization.
  const RecordSchema<Loose> schema{"struct Loose", {required_field("name", &Loose::name)}, UnknownKeys::ignore};
  // The unknown key comes twice and is still skipped, nested content included; parsing keeps
  // repeats and leaves the judgement to the record reader.
  auto document = parse_document(R"({"extra":[1,{"x":2}],"name":"n","extra":3})");
  ASSERT_TRUE(document.has_value());
  auto loose = read_record(*document, schema);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->name, "n");
  // Ignoring covers unknown keys only: a field of the schema that comes twice remains an error.
  auto repeated = parse_document(R"({"name":"a","name":"b"})");
  EXPECT_EQ(read_record(*repeated, schema).error().message, "duplicate field `name`");
}

TEST(StrictJsonReader, ExpectedNameListsFollowTheCount) {
  std::array<std::string_view, 3> names = {"a", "b", "c"};
  // The wording changes with the count: one name stands alone, two are joined with "or", and three
  // take the "one of" form.
  EXPECT_EQ(expected_names(std::span(names).first(1)), "`a`");
  EXPECT_EQ(expected_names(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(expected_names(names), "one of `a`, `b`, `c`");
}

TEST(JsonValue, WritesPrettyAndCompactForms) {
  // OrderedValue writes keys in the order of insertion (b, a, c), whereas the Value further down
  // writes them sorted.
  OrderedValue value = OrderedValue::object();
  value["b"] = "é\x01\"";
  value["a"] = OrderedValue::array();
  value["c"] = {{"x", 1}};
  EXPECT_EQ(write_pretty(value), "{\n  \"b\": \"é\\u0001\\\"\",\n  \"a\": [],\n  \"c\": {\n    \"x\": 1\n  }\n}");
  EXPECT_EQ(write_compact(value), "{\"b\":\"é\\u0001\\\"\",\"a\":[],\"c\":{\"x\":1}}");
  Value sorted = Value::object();
  sorted["b"] = 1;
  sorted["a"] = 2;
  EXPECT_EQ(write_compact(sorted), "{\"a\":2,\"b\":1}");
  // Text that is not UTF-8 is replaced, never an exception.
  EXPECT_EQ(write_compact(Value("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(JsonValue, LenientReadingAndNodeConversion) {
  // Unlike the strict reader, the lenient one accepts a repeated key and keeps the last value,
  // here 2. Broken syntax still fails.
  auto value = parse_lenient(R"({"a":1,"a":2,"b":[true,null,1.5,-3,"s"]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["a"], 2);
  EXPECT_FALSE(parse_lenient("{").has_value());

  // The last number is the largest unsigned 64-bit value; a detour through a signed integer or a
  // double would change its digits. The output lists `a` first because Value sorts its keys.
  auto node = parse_document(R"({"b":[true,null,1.5,-3,"s",18446744073709551615],"a":{}})");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(write_compact(to_value(*node)), R"({"a":{},"b":[true,null,1.5,-3,"s",18446744073709551615]})");
}

}  // namespace
}  // namespace kiv::json
