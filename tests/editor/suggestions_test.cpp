/*
 * Covers how editor suggestions are scored, ranked, chosen for a field and gathered from the host.
 * fuzzy_score rates one candidate, rank_suggestions orders the rated ones, and suggest_for_field
 * returns a single best text or nothing. Candidates can be passed in by the caller, which keeps
 * those tests independent of the machine. The two discovery functions run on temporary trees that
 * mix entries to be listed with ones to be skipped.
 */
#include "editor/suggestions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv::editor {
namespace {

using test_support::TempDir;
using test_support::write_text;

TEST(FuzzyScore, Table) {
  struct Case {
    const char* query;
    const char* candidate;
    std::uint32_t score;
  };
  // An exact match ranks above a prefix, a prefix above an inner substring, and that above letters
  // merely found in order; a missing letter gives 0. The prefix rows fit 750 + 200 * query length
  // / candidate length, rounded down: "ba" in "bat" is 750 + 133 = 883. The substring rows fit the
  // same sum from 500: "ca" in "~/.cargo" is 500 + 50.
  for (const Case& c : {
           Case{"", "anything", 1},
           Case{"x", "", 0},
           Case{"gh", "gh", 1000},
           Case{"GH", "gh", 1000},
           Case{"fd", "fdfind", 816},
           Case{"find", "fdfind", 633},
           Case{"ca", "~/.cargo", 550},
           Case{"~/.ca", "~/.cargo", 875},
           Case{"dlta", "delta", 130},
           Case{"dt", "delta", 100},
           Case{"tx", "delta", 0},
           Case{"ba", "bat", 883},
           Case{"ba", "batcat", 816},
           Case{"éxb", "éxab", 120},
       }) {
    EXPECT_EQ(fuzzy_score(c.query, c.candidate), c.score) << c.query << " / " << c.candidate;
  }
}

TEST(RankSuggestions, FixedCandidatesKeepTheirPlaceAndEqualScoresGoByBytes) {
  // "bat" comes in both as a fixed candidate and as a discovered name but may appear once only.
  // "zzz" does not match and is dropped, and the three equal scores fall back to byte order.
  std::vector<ScoredCandidate> fixed = {{"bat", 883}};
  auto ranked = rank_suggestions(fixed, {"bat", "bax", "baa", "zzz"}, "ba");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0], (ScoredCandidate{"baa", 883}));
  EXPECT_EQ(ranked[1], (ScoredCandidate{"bat", 883}));
  EXPECT_EQ(ranked[2], (ScoredCandidate{"bax", 883}));
}

TEST(SuggestExecutables, BatRanksAboveBatcat) {
  auto ranked = suggest_executables("ba", {});
  ASSERT_GE(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].text, "bat");
  EXPECT_EQ(ranked[1].text, "batcat");
}

TEST(SuggestForField, ByFieldKey) {
  const std::optional<std::vector<std::string>> executables = std::vector<std::string>{"ripgrep-all"};
  const std::optional<std::vector<std::string>> paths = std::vector<std::string>{"/home/u/.config/gh"};
  // A blank query suggests nothing, and neither do the keys "mode" and "name", although "gh" is a
  // match for "binary" below.
  EXPECT_EQ(suggest_for_field("host", "   ", executables, paths), std::nullopt);
  EXPECT_EQ(suggest_for_field("mode", "gh", executables, paths), std::nullopt);
  EXPECT_EQ(suggest_for_field("name", "gh", executables, paths), std::nullopt);
  EXPECT_EQ(suggest_for_field("binary", " GH ", executables, paths), "gh");
  EXPECT_EQ(suggest_for_field("command", "ripgrep-a", executables, paths), "ripgrep-all");
  // This path is not in the list passed in, so it comes from the function's own candidates, which
  // are there even when both lists are nullopt.
  EXPECT_EQ(suggest_for_field("host", "~/.CARGO", executables, paths), "~/.cargo");
  EXPECT_EQ(suggest_for_field("host", "/home/u/.config/g", executables, paths), "/home/u/.config/gh");
  EXPECT_EQ(suggest_for_field("path", "config/gh", std::nullopt, std::nullopt), "~/.config/gh");
}

TEST(DiscoverHostPaths, TakesDirectoriesAndDotEntriesButNoLinks) {
  TempDir home;
  std::filesystem::create_directories(home / ".config/gh");
  // The expected list holds .local and .local/share/fonts but not .local/share itself.
  std::filesystem::create_directories(home / ".local/share/fonts");
  std::filesystem::create_directories(home / ".cache/pip");
  // Below the top level only directories count, so this file is left out while .npmrc in the home
  // itself is taken.
  write_text(home / ".config/plain-file", "x");
  write_text(home / ".npmrc", "x");
  std::filesystem::create_directories(home / "visible");
  // Both links point to a directory, so following them would wrongly put them on the list.
  ASSERT_EQ(symlink("/etc", (home / ".config/linked").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (home / ".linked").c_str()), 0);
  ASSERT_EQ(mkfifo((home / ".fifo").c_str(), 0600), 0);
  // The byte 0xff never occurs in valid UTF-8, and a directory with such a name is left out.
  std::filesystem::create_directories(home / ".config/bad\xff");

  const std::string h = home.path().string();
  EXPECT_EQ(discover_host_paths(home.path()),
            (std::vector<std::string>{h + "/.cache", h + "/.cache/pip", h + "/.config", h + "/.config/gh",
                                      h + "/.local", h + "/.local/share/fonts", h + "/.npmrc"}));
  EXPECT_EQ(discover_host_paths(home / "missing"), std::vector<std::string>{});
}

TEST(ListPathExecutables, RegularExecutableFilesOnly) {
  TempDir dir;
  write_text(dir / "a/tool", "", 0755);
  write_text(dir / "a/plain", "", 0644);
  write_text(dir / "a/.hidden", "", 0755);
  write_text(dir / "a/---", "", 0755);
  // A second "tool" in another directory must not be listed twice. Modes 0700 and 0701 show that
  // group execute permission is not required.
  write_text(dir / "b/tool", "", 0700);
  write_text(dir / "b/zeta", "", 0701);
  std::filesystem::create_directories(dir / "b/subdir");
  // The target is an executable regular file, yet the link to it is not listed.
  ASSERT_EQ(symlink((dir / "a/tool").c_str(), (dir / "b/alternative").c_str()), 0);
  // The empty entry between the colons and the missing directory add no names and do not stop the
  // scan before the last entry.
  const std::string path_value = (dir / "b").string() + "::" + (dir / "missing").string() + ":" + (dir / "a").string();
  EXPECT_EQ(list_path_executables(path_value), (std::vector<std::string>{"tool", "zeta"}));
}

}  // namespace
}  // namespace kiv::editor
