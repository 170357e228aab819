/*
 * Checks edit_array_elements, which turns a parsed TOML array into one that holds the wanted
 * strings while keeping the spacing, quotes and comments of the elements that stay. The cases give
 * the array as text, pass it through read and strings, and compare the rendered result byte for
 * byte. The result is then parsed again, to show that it is still valid and holds the wanted
 * strings in order.
 */
#include "tomldoc/array_edit.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tomldoc/document.h"

namespace kiv::tomldoc {
namespace {

// A text that does not parse marks the test as failed but does not stop it. The empty Value
// returned then keeps the caller from dereferencing an error.
Value read(const std::string& text) {
  auto value = parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value{};
}

std::vector<Value> strings(const std::vector<std::string>& texts) {
  std::vector<Value> values;
  for (const std::string& text : texts) values.push_back(Value::string(text));
  return values;
}

struct ArrayEditCase {
  std::string name;
  std::string array;
  std::vector<std::string> wanted;
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
  // contents.
  friend void PrintTo(const ArrayEditCase& c, std::ostream* out) { *out << c.name; }
};

class EditArrayElements : public ::testing::TestWithParam<ArrayEditCase> {};

TEST_P(EditArrayElements, KeepsTheLayoutOfWhatStays) {
  const ArrayEditCase& c = GetParam();
  const Value edited = edit_array_elements(read(c.array), strings(c.wanted));
  EXPECT_EQ(edited.render(), c.expected);
  // The text reads back as the wanted strings.
  const Value again = read(edited.render());
  // Stops before the loop when the counts differ, as the loop indexes both lists.
  ASSERT_EQ(again.elements.size(), c.wanted.size());
  for (std::size_t i = 0; i < c.wanted.size(); ++i) EXPECT_EQ(again.elements[i].value.string_value, c.wanted[i]);
}

// Layout belongs partly to the place and partly to the element. When "a" beside the bracket goes,
// "b" takes its place and loses its line break; when "x" is put there, "a" takes over the break
// and the five blanks. Comments on their own line stay even when their neighbour goes, but one
// behind a removed element goes with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditArrayElements,
    ::testing::Values(
        ArrayEditCase{
            "unchanged keeps every byte", "[ 'a' ,\n\t\"b\" # c\n , ]", {"a", "b"}, "[ 'a' ,\n\t\"b\" # c\n , ]"},
        ArrayEditCase{"line breaks of the file",
                      "[\r\n  \"a\", # c\r\n  \"b\",\r\n]",
                      {"a", "b", "c"},
                      "[\r\n  \"a\", # c\r\n  \"b\",\r\n  \"c\",\r\n]"},
        ArrayEditCase{"first element beside the bracket goes", "[\"a\",\n     \"b\"]", {"b"}, "[\"b\"]"},
        ArrayEditCase{"new first element beside the bracket",
                      "[\"a\",\n     \"b\"]",
                      {"x", "a", "b"},
                      "[\"x\",\n     \"a\",\n     \"b\"]"},
        ArrayEditCase{"empty array over two lines", "[\n]", {"a", "b"}, "[\n  \"a\",\n  \"b\"\n]"},
        ArrayEditCase{"empty array on one line", "[]", {"a", "b"}, "[\"a\", \"b\"]"},
        ArrayEditCase{"everything removed, comment lines stay", "[\n  \"a\", # c\n  # keep\n]", {}, "[\n  # keep\n]"},
        ArrayEditCase{"a comma on the next line moves up behind its element",
                      "[\n  \"a\" # c\n  , \"b\"\n]",
                      {"a", "b", "c"},
                      "[\n  \"a\", # c\n   \"b\",\n   \"c\"\n]"},
        ArrayEditCase{
            "a repeated element keeps its first place", "[\"a\", \"a\", \"b\"]", {"a", "b"}, "[\"a\", \"b\"]"},
        ArrayEditCase{"a value of another kind goes", "[1, \"a\"]", {"a"}, "[\"a\"]"},
        ArrayEditCase{"the comment line above a removed element stays",
                      "[\n  \"a\",\n  # about b\n  \"b\"]",
                      {"a"},
                      "[\n  \"a\"\n  # about b\n]"}));

TEST(EditArrayElements, ANonArrayBecomesTheWantedArray) {
  // There is no array layout to keep here, so the result is written on one line like a new array.
  EXPECT_EQ(edit_array_elements(Value::string("a, b"), strings({"a", "b"})).render(), "[\"a\", \"b\"]");
}

}  // namespace
}  // namespace kiv::tomldoc
