/*
 * Checks the warnings for config keys and tables that kiv doesn't know, and the word matching
 * behind their hints. TOML text is parsed first and the resulting tree is searched, with the
 * expected messages compared as a complete ordered list. The nearest-word tests then pin down how
 * far a misspelling may stray before no hint is given.
 */
#include "config/unknown_settings.h"

#include <gtest/gtest.h>

#include "config/parse.h"
#include "util/nearest_word.h"

namespace kiv {
namespace {

// A parse failure is recorded with the offending text, then yields an empty list so that the
// missing tree is not dereferenced.
std::vector<std::string> unknown_in(std::string_view text) {
  auto tree = parse_toml_text(text, "/c/config.toml");
  EXPECT_TRUE(tree.has_value()) << text;
  if (!tree) return {};
  return find_unknown_settings(*tree, "/c/config.toml");
}

TEST(FindUnknownSettings, NamesEachKeyAndTableWithTheNearestKnownOne) {
  struct Case {
    std::string description, text;
    std::vector<std::string> messages;
  };
  // Messages are expected in sorted text order, not file order: "unknown key [[mount]].hots"
  // precedes "unknown table [[mounts]]" although the latter comes first in the TOML. The same bad
  // key in two [[mount]] entries gives one message, and the subtable [clipboard.extra] is reported
  // as a key of its parent.
  const std::vector<Case> cases = {
      {"known keys everywhere",
       "[sandbox]\nimage = \"i\"\nenabled_agents = []\n[browser]\nwindow_class = \"w\"\n"
       "[[mount]]\nhost = \"/a\"\ncontainer = \"/a\"\nmode = \"ro\"\n[[secret]]\nenv = \"E\"\n"
       "secret_store = { service = \"s\" }\n",
       {}},
      {"a key one letter short",
       "[sandbox]\nenabled_agent = [\"pi\"]\n",
       {"unknown key [sandbox].enabled_agent in /c/config.toml (nearest known: [sandbox].enabled_agents); kiv "
        "ignores it"}},
      {"a table one letter short",
       "[sandbx]\nimage = \"i\"\n",
       {"unknown table [sandbx] in /c/config.toml (nearest known: [sandbox]); kiv ignores it"}},
      {"an array of tables and a key of its entries",
       "[[mounts]]\nhost = \"/a\"\n[[mount]]\nhots = \"/a\"\n[[mount]]\nhots = \"/b\"\n",
       {"unknown key [[mount]].hots in /c/config.toml (nearest known: [[mount]].host); kiv ignores it",
        "unknown table [[mounts]] in /c/config.toml (nearest known: [[mount]]); kiv ignores it"}},
      {"nothing near",
       "colour = 1\n[clipboard]\nflavour = \"x\"\n[clipboard.extra]\n",
       {"unknown key [clipboard].extra in /c/config.toml; kiv ignores it",
        "unknown key [clipboard].flavour in /c/config.toml; kiv ignores it",
        "unknown key colour in /c/config.toml; kiv ignores it"}},
      {"a name with a control character is escaped",
       "[sandbox]\n\"ima\\u001bge\" = 1\n",
       {"unknown key [sandbox].ima\\u{1b}ge in /c/config.toml (nearest known: [sandbox].image); kiv ignores it"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unknown_in(c.text), c.messages) << c.description;
}

TEST(NearestWord, AllowsAThirdOfTheLongerWordToDiffer) {
  const std::vector<std::string_view> words = {"image", "enabled_agents", "mode", "sandbox"};
  // The limit is a third of the longer word, so five letters allow one edit. Counting the swap as
  // two substitutions would put "imgae" out of reach of "image".
  EXPECT_EQ(nearest_word("imgae", words), "image");  // a swap is one edit
  EXPECT_EQ(nearest_word("enabledagents", words), "enabled_agents");
  EXPECT_EQ(nearest_word("sandbx", words), "sandbox");
  // Four letters also allow one edit, but "kind" is four away from "mode".
  EXPECT_EQ(nearest_word("kind", words), std::nullopt);
  EXPECT_EQ(nearest_word("x", words), std::nullopt);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);
}

}  // namespace
}  // namespace kiv
