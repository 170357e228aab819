/*
 * Checks how a repo-local overlay is laid over the global configuration and which secrets an
 * overlay may not define. merge_toml_tables changes its first tree in place, while
 * merge_toml_documents returns a new document and leaves both inputs as they were. In both, tables
 * merge key by key and a plain list from the overlay replaces the one below it. The refusal check
 * looks at the overlay tree by itself.
 */
#include "config/layered_toml.h"

#include <gtest/gtest.h>

#include "config/parse.h"

namespace kiv {
namespace {

// Takes the value without checking for an error, so the text given must be valid TOML.
toml::table parse_tree(std::string_view text) { return parse_toml_text(text, "/t.toml").value(); }

// Plain lists and arrays of entries differ: [1, 2] under [3] leaves one element, while the two
// [[mount]] entries are both kept, the overlay's last. In table t, keep survives, change becomes 2
// and add is new.
TEST(MergeTomlTables, AppendsEntryArraysMergesTablesReplacesTheRest) {
  toml::table base = parse_tree("x = 1\nlist = [1, 2]\n[[mount]]\nhost = \"a\"\n[t]\nkeep = 1\nchange = 1\n");
  toml::table overlay = parse_tree("x = 2\nlist = [3]\n[[mount]]\nhost = \"b\"\n[t]\nchange = 2\nadd = 3\n");
  merge_toml_tables(base, std::move(overlay));
  EXPECT_EQ(base["x"].value<int64_t>(), 2);
  EXPECT_EQ(base["list"].as_array()->size(), 1u);
  ASSERT_EQ(base["mount"].as_array()->size(), 2u);
  EXPECT_EQ(base["mount"][1]["host"].value<std::string>(), "b");
  EXPECT_EQ(base["t"]["keep"].value<int64_t>(), 1);
  EXPECT_EQ(base["t"]["change"].value<int64_t>(), 2);
  EXPECT_EQ(base["t"]["add"].value<int64_t>(), 3);
}

// Entries are appended when both sides are arrays. Here the overlay has a table under the same
// name, so it takes the place of the whole array.
TEST(MergeTomlTables, ATableReplacesAnArray) {
  toml::table base = parse_tree("[[mount]]\nhost = \"a\"\n");
  toml::table overlay = parse_tree("[mount]\nhost = \"b\"\n");
  merge_toml_tables(base, std::move(overlay));
  EXPECT_TRUE(base["mount"].is_table());
}

TEST(RefuseOverlayCommandSecrets, EveryForm) {
  struct Case {
    std::string overlay;
    std::string where;  // empty: accepted
  };
  // Secrets and tools can also be written as arrays with fixed positions, and the check has to
  // find a command there too: it is the fourth element of a secret, and the secrets are the eighth
  // element of a tool. An empty command list still counts as defining one. Indexes count from
  // zero, and [[tool.secret]] belongs to the latest [[tool]], hence #1 in that case.
  std::vector<Case> cases = {
      {"[[secret]]\nenv = \"A\"\nfrom_env = \"B\"\n", ""},
      {"[[secret]]\nenv = \"A\"\nprovider = \"env\"\n[[secret]]\nenv = \"B\"\ncommand = []\n", "[[secret]] #1.command"},
      {"secret = [[\"A\", \"B\", {}, [\"x\"], \"p\", \"v\", {}]]\n", "[[secret]] #0.command"},
      {"[[tool]]\nname = \"a\"\npath = \"/a\"\n[[tool]]\nname = \"b\"\npath = \"/b\"\n"
       "[[tool.secret]]\nenv = \"T\"\ncommand = [\"pass\"]\n",
       "[[tool]] #1.secret[0].command"},
      {"[[tool]]\nname = \"a\"\npath = \"/a\"\nsecret = [[\"T\", \"\", {}, [\"pass\"], \"\", \"\", {}]]\n",
       "[[tool]] #0.secret[0].command"},
      {"tool = [[\"a\", \"/a\", \"/a\", \"ro\", \"always\", false, [], [{env = \"T\", command = [\"x\"]}]]]\n",
       "[[tool]] #0.secret[0].command"},
      {"tool = [[\"a\", \"/a\", \"/a\", \"ro\", \"always\", false, [], [{env = \"T\", from_env = \"U\"}]]]\n", ""},
  };
  for (const Case& c : cases) {
    auto refused = refuse_overlay_command_secrets(parse_tree(c.overlay), "/repo/.kiv/config.toml");
    if (c.where.empty()) {
      EXPECT_TRUE(refused.has_value()) << c.overlay;
    } else {
      ASSERT_FALSE(refused.has_value()) << c.overlay;
      EXPECT_EQ(refused.error().display(), "repo-local config /repo/.kiv/config.toml may not define " + c.where +
                                               "; command secret sources are allowed only in the user/global config");
    }
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

tomldoc::Document parse_document(std::string_view text) { return tomldoc::Document::parse(text).value(); }

// The global side uses table headers and the overlay one inline table, yet they merge as the same
// structure. Inside n.deep, keep and add end up side by side, so the merge goes deeper than one
// level.
TEST(MergeTomlDocuments, NestedTablesMergeKeyByKeyAndArraysAreReplaced) {
  tomldoc::Document global = parse_document("[n]\na = 1\nlist = [\"x\", \"y\"]\n[n.deep]\nkeep = true\n");
  tomldoc::Document overlay = parse_document("n = { b = 2, list = [\"z\"], deep = { add = 1 } }\n");
  tomldoc::Document merged = merge_toml_documents(global, overlay);
  EXPECT_EQ(merged.get({"n", "a"})->value.integer_value, 1);
  EXPECT_EQ(merged.get({"n", "b"})->value.integer_value, 2);
  ASSERT_EQ(merged.get({"n", "list"})->value.elements.size(), 1U);
  EXPECT_EQ(merged.get({"n", "list"})->value.elements[0].value.string_value, "z");
  EXPECT_TRUE(merged.get({"n", "deep", "keep"})->value.bool_value);
  EXPECT_EQ(merged.get({"n", "deep", "add"})->value.integer_value, 1);
  // The inputs are not changed.
  EXPECT_EQ(global.render(), "[n]\na = 1\nlist = [\"x\", \"y\"]\n[n.deep]\nkeep = true\n");
}

}  // namespace
}  // namespace kiv
