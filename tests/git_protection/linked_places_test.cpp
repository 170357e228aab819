/*
 * Checks that a census of a workspace finds the repositories git would enter through gitlinks and
 * ".gitmodules", also where the directory walk stops at its bounds. The tests share a shape: take
 * a census, change the index or the work tree as a sandbox could, take another census and compare.
 * The first census matters twice, since quarantine_created acts on the difference between the two,
 * and the limits on gitlinks, repositories and index sizes are reckoned from what the first one
 * counted. index_problem_refusal turns a problem recorded in a census into the text that refuses a
 * run.
 */
#include "git_protection/linked_places.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/index_repair.h"
#include "git_protection/set_aside.h"
#include "census_test_workspace.h"
#include "support/hand_made_index.h"

namespace kiv::census_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::GITLINK;
using test_support::REGULAR_FILE;

// Git does not check that a gitlink's commit exists, so a made-up name is enough to record one.
constexpr const char* COMMIT = "1111111111111111111111111111111111111111";

class CensusLinkedPlacesTest : public CensusWorkspaceTest {
 protected:
  /// Records the gitlinks `paths` in the workspace's index, each with a ".git" directory (which
  /// git enters) when `repositories`.
  void add_gitlinks(const std::vector<std::string>& paths, bool repositories) const {
    // All the paths go to a single git process through its standard input, so that a test can
    // record 20001 gitlinks without a process for each or an overlong command line.
    std::string info;
    for (const std::string& path : paths) {
      if (repositories) fs::create_directories(work_ / path / ".git");
      // One line of the --index-info format: the gitlink mode 160000, the commit, stage 0 (not a
      // merge conflict), then a tab before the path.
      info += fmt::format("160000 {} 0\t{}\n", COMMIT, path);
    }
    CaptureOptions options;
    options.stdin_text = std::move(info);
    auto added = run_captured({"git", "-C", work_.string(), "update-index", "--add", "--index-info"}, options);
    // A failed ASSERT ends this helper only, not the test that called it.
    ASSERT_TRUE(added && added->status.success());
  }

  /// The paths "NAME/NNNNN" for the numbers from `from` up to `to`.
  static std::vector<std::string> numbered(const std::string& name, int from, int to) {
    std::vector<std::string> paths;
    // `to` itself is left out, so the ranges 0 to 300 and 300 to 556 share no path and their
    // gitlinks add up.
    for (int n = from; n < to; ++n) paths.push_back(fmt::format("{}/{:05}", name, n));
    return paths;
  }

  /// Writes at `path` an index of `size` bytes: `entries`, then one extension git skips whose
  /// bytes are holes, so that it is large to look at and quick to read.
  static void write_large_index(const fs::path& path, const std::vector<test_support::HandEntry>& entries,
                                std::uint64_t size) {
    // An index starts with 12 bytes: the signature, the version and the number of entries, which
    // has to match the entries appended after it.
    std::string head = "DIRC";
    test_support::put_32(head, 2);
    test_support::put_32(head, static_cast<std::uint32_t>(entries.size()));
    for (const test_support::HandEntry& entry : entries) head += test_support::entry_bytes(entry, 2);
    head += "ZZZZ";
    // The length covers the extension's body alone. `head` already holds the extension's name, so
    // what is left to take off is this 4-byte length field and the 20 bytes of the trailing
    // checksum. With no entries and a size of 33554433, `head` is 16 bytes here and the length is
    // 33554393.
    test_support::put_32(head, static_cast<std::uint32_t>(size - head.size() - 4 - 20));
    write_text(path, head);
    // Growing the file fills the extension's body and the checksum with zeros without writing
    // them, which keeps files of over a gigabyte cheap.
    fs::resize_file(path, size);
  }
};

TEST_F(CensusLinkedPlacesTest, WhatTheIndexAndGitmodulesNameIsLookedAtWhateverTheBounds) {
  // The bounds are the depth of the walk, then the number of entries it looks at. Both
  // repositories below lie deeper than two levels, so the walk alone cannot reach them.
  const GitCensusBounds bounds{2, 20000};
  const GitCensus before = take_git_census_since(roots(), nullptr, bounds);
  plant_repository(work_ / "a/b/c/d/e/f/sub");
  // Adding a directory that is itself a repository records a gitlink, so this one is found through
  // the index; "named" below is never added and is found through ".gitmodules" only.
  git(work_, {"add", "a/b/c/d/e/f/sub"});
  git(work_, {"commit", "-q", "-m", "add a deep submodule"});
  plant_repository(work_ / "m/n/o/p/named");
  write_text(work_ / ".gitmodules", "[submodule \"named\"]\n\tpath = m/n/o/p/named\n\turl = ./nowhere\n"
                                    "[submodule \"out\"]\n\tpath = ../escape\n");
  // Shows that the planted repositories take effect on a plain git status; without this, the check
  // after the quarantine would prove nothing.
  ASSERT_TRUE(status_runs_the_monitor());

  const GitCensus now = take_git_census_since(roots(), &before, bounds);
  EXPECT_TRUE(now.depth_bound);
  Warnings warnings = quarantine_created(before, now, bounds);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "a/b/c/d/e/f/sub/.git").string() + APPEARED)));
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "m/n/o/p/named/.git").string() + APPEARED)));
  EXPECT_FALSE(status_runs_the_monitor());
  // The user's own, there before, stays: the census before the run looked there too.
  fs::rename(work_ / "a/b/c/d/e/f/sub/.git.kiv-quarantined-1", work_ / "a/b/c/d/e/f/sub/.git");
  // With the repository back in place, two censuses in a row have to agree on it, even though it
  // lies below the depth bound; otherwise the user's own submodule would be taken for a new one on
  // the next run.
  const GitCensus next = take_git_census_since(roots(), &now, bounds);
  EXPECT_TRUE(created_since(next, take_git_census_since(roots(), &next, bounds)).empty());
}

TEST_F(CensusLinkedPlacesTest, EveryIndexGitReadsIsReadAsGitReadsIt) {
  // Entries only where the walk stops short: what lies past them is found through the indexes.
  const GitCensusBounds bounds{8, 20};
  // Forty files against a bound of 20 entries make the walk give up early, whatever order the
  // directory is read in.
  for (int n = 0; n < 40; ++n) write_text(work_ / ("padding-" + std::to_string(n)), "");
  make_repository(work_ / "own");
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,own"});
  // Splitting moves the entries so far, "own" among them, into a shared index file. What is added
  // later is kept in ".git/index", so a reader has to join the two files to see both "own" and
  // "zz/split".
  git(work_, {"update-index", "--split-index"});
  const GitCensus before = take_git_census_since(roots(), nullptr, bounds);
  // Recorded through the split index, and left out of ".gitmodules".
  plant_repository(work_ / "zz/split");
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,2222222222222222222222222222222222222222,zz/split"});
  // Recorded in the index of the user's own submodule.
  plant_repository(work_ / "own/zz/deep");
  // This path is relative to the submodule's own top. The census has to put "own/" before it, and
  // has to go on from one index to the next to find it at all.
  git(work_ / "own", {"update-index", "--add", "--cacheinfo", "160000,3333333333333333333333333333333333333333,zz/deep"});
  ASSERT_TRUE(status_runs_the_monitor());

  const GitCensus now = take_git_census_since(roots(), &before, bounds);
  EXPECT_TRUE(now.entries_bound);
  EXPECT_THAT(now.linked, ::testing::IsSupersetOf({fs::path("own"), fs::path("zz/split"), fs::path("own/zz/deep")}));
  Warnings warnings = quarantine_created(before, now, bounds);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "zz/split/.git").string() + APPEARED)));
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "own/zz/deep/.git").string() + APPEARED)));
  EXPECT_FALSE(status_runs_the_monitor());
  // The submodule was there in the first census, so it has to stay even though a repository
  // planted inside it is moved.
  EXPECT_TRUE(fs::exists(work_ / "own/.git/config"));
}

TEST_F(CensusLinkedPlacesTest, AWorkspaceBelowTheTopIsLookedAtThroughTheTopsIndex) {
  const fs::path workspace = work_ / "project";
  fs::create_directories(workspace);
  // The workspace is "project", while the index belongs to the repository at `work_`, given as the
  // last root.
  const GitCensusRoots below_top{workspace, std::nullopt, work_};
  const GitCensusBounds bounds{1, 200000};
  const GitCensus before = take_git_census_since(below_top, nullptr, bounds);
  plant_repository(workspace / "a/b/c/sub");
  // The index names paths from the top, and the census lists them from the workspace:
  // "project/a/b/c/sub" becomes "a/b/c/sub". At a depth bound of 1 the walk does not get there.
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,2222222222222222222222222222222222222222,project/a/b/c/sub"});
  const GitCensus now = take_git_census_since(below_top, &before, bounds);
  EXPECT_THAT(now.linked, ::testing::Contains(fs::path("a/b/c/sub")));
  Warnings warnings = quarantine_created(before, now, bounds);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((workspace / "a/b/c/sub/.git").string() + APPEARED)));
}

TEST_F(CensusLinkedPlacesTest, AnIndexThatNamesAGitlinkGitNeverWritesIsMovedAsideAndRefusesTheNextRun) {
  // Written by hand because git's own commands refuse such paths. The first four lead back to the
  // top of the work tree in different spellings, and the last goes through a ".git" directory.
  for (const std::string path : {".", "./", "", "vendor/../", "a/.git/b"}) {
    SCOPED_TRACE("gitlink \"" + path + "\"");
    const GitCensus before = take_git_census(roots());
    write_text(work_ / ".git/index", test_support::index_of(2, {{path}}));
    const GitCensus now = take_git_census(roots());
    ASSERT_EQ(now.index_problems.size(), 1u);
    // The refusal only names the command that would restore the index; the file is changed later,
    // by quarantine_created.
    EXPECT_EQ(index_problem_refusal(now),
              "the git index " + (work_ / ".git/index").string() + " names a submodule at \"" + path +
                  "\", a path git itself never writes and that would make git enter it without end; to write it "
                  "again without that entry, keeping what is staged in " +
                  work_.string() + ", run: " + index_restoring_command(work_ / ".git", "index", {}) +
                  " and then run kiv again");
    Warnings warnings = quarantine_created(before, now);
    EXPECT_THAT(warnings.lines,
                ::testing::Contains("warning: the git index " + (work_ / ".git/index").string() +
                                    " names a submodule at \"" + path +
                                    "\", a path git itself never writes and that would make git enter it without "
                                    "end; kiv wrote the index again without that entry and put it in place of "
                                    "the one it moved to " +
                                    (work_ / ".git/index.kiv-quarantined-1").string() + ", so what was staged in " +
                                    work_.string() + " is as it was"));
    EXPECT_TRUE(fs::exists(work_ / ".git/index"));
    // A fresh census of the rewritten index has to find nothing to refuse, or the user would stay
    // locked out after the repair.
    EXPECT_FALSE(index_problem_refusal(take_git_census(roots())).has_value());
    // Frees the name, since each round expects the index to be moved to the one ending in "-1".
    fs::remove(work_ / ".git/index.kiv-quarantined-1");
  }
}

TEST_F(CensusLinkedPlacesTest, AnIndexNobodyCanReadIsNamedWithWhatToRun) {
  const GitCensus before = take_git_census(roots());
  // A header with version 9, which git does not know, and no entries, then 20 zero bytes in the
  // checksum's place. The length 12 has to be passed because the text contains zero bytes, at the
  // first of which a plain C string would end.
  write_text(work_ / ".git/index", std::string("DIRC\0\0\0\x09\0\0\0\0", 12) + std::string(20, '\0'));
  const GitCensus now = take_git_census(roots());
  auto refusal = index_problem_refusal(now);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_THAT(*refusal, ::testing::StartsWith("neither kiv nor git can read the git index " +
                                              (work_ / ".git/index").string() + " ("));
  Warnings warnings = quarantine_created(before, now);
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0], HasSubstr("so kiv cannot tell which repositories git would enter from it; look at "
                                           "it before you use git there (should git not read it either, what was "
                                           "staged in it cannot be read back, and `git read-tree HEAD` in " +
                                           work_.string() + " makes an index of the last commit)"));
  EXPECT_THAT(*refusal, Not(HasSubstr("git reset")));
  // Unlike an index with one bad entry, this one cannot be written again from its contents, so it
  // is left where it is.
  EXPECT_TRUE(fs::exists(work_ / ".git/index"));
}

TEST_F(CensusLinkedPlacesTest, TheUsersOwnRepositoriesAreFollowedWhateverTheirNumberAndThoseMadeSinceWithinTheBound) {
  add_gitlinks(numbered("modules", 0, 300), true);
  const GitCensus before = take_git_census(roots());
  EXPECT_TRUE(before.index_problems.empty());
  // The counts are repositories, then gitlinks. The workspace's own repository is counted too,
  // hence 301 for 300 gitlinks.
  EXPECT_EQ(before.gitlinks, (GitlinkCounts{301, 300}));
  EXPECT_EQ(index_problem_refusal(before), std::nullopt);

  // Exactly as many new repositories as the bound allows, 256, which gives 556 gitlinks and 557
  // repositories without a problem. One more, below, goes past it.
  add_gitlinks(numbered("modules", 300, 300 + MAX_GITLINKED_REPOSITORIES), true);
  const GitCensus within = take_git_census_since(roots(), &before);
  EXPECT_TRUE(within.index_problems.empty());
  EXPECT_EQ(within.gitlinks, (GitlinkCounts{557, 556}));

  add_gitlinks({"one/more"}, true);
  const GitCensus past = take_git_census_since(roots(), &before);
  ASSERT_EQ(past.index_problems.size(), 1u);
  EXPECT_EQ(past.index_problems[0].kind, GitIndexProblem::Kind::too_far);
  EXPECT_EQ(past.index_problems[0].git_directory, work_ / ".git");
  EXPECT_EQ(index_problem_refusal(past), "the git index " + (work_ / ".git/index").string() +
                                             " leads git into more than 557 repositories through gitlinks (256 more "
                                             "than before the run), more than kiv follows; look at it before you run "
                                             "kiv there again");
  // Counted anew, all of them are the user's.
  EXPECT_TRUE(take_git_census(roots()).index_problems.empty());
}

TEST_F(CensusLinkedPlacesTest, TheUsersOwnGitlinksAreFollowedWhateverTheirNumberAndThoseAddedSinceWithinTheBound) {
  // Without a ".git" directory these places count as gitlinks but not as repositories, so this
  // test reaches the gitlink limit without touching the one on repositories.
  add_gitlinks(numbered("places", 0, 100), false);
  const GitCensus before = take_git_census(roots());
  EXPECT_EQ(before.gitlinks, (GitlinkCounts{1, 100}));
  add_gitlinks(numbered("more", 0, MAX_GITLINK_PLACES + 1), false);
  const GitCensus past = take_git_census_since(roots(), &before);
  ASSERT_EQ(past.index_problems.size(), 1u);
  EXPECT_EQ(past.index_problems[0].kind, GitIndexProblem::Kind::too_far);
  EXPECT_EQ(past.index_problems[0].git_directory, work_ / ".git");
  // The limit is the 100 from before plus 20000. The index now holds 20101, one too many.
  EXPECT_EQ(past.index_problems[0].detail, "more than 20100 gitlinks (20000 more than before the run)");
  const GitCensus users = take_git_census(roots());
  EXPECT_TRUE(users.index_problems.empty());
  EXPECT_EQ(users.gitlinks, (GitlinkCounts{1, 20101}));
}

TEST_F(CensusLinkedPlacesTest, EachIndexIsReadWithinABoundMadeOfItsSizeBeforeTheRun) {
  const std::uint64_t large = 300ull << 20;
  // At 300 MiB this is far more than a new index may have, yet the first census reads it, having
  // no earlier size to hold it to.
  write_large_index(work_ / ".git/index", {{.name = "sub"}}, large);
  fs::create_directories(work_ / "sub/.git");
  const GitCensus before = take_git_census(roots());
  EXPECT_TRUE(before.index_problems.empty());
  EXPECT_EQ(before.linked, std::vector<fs::path>{"sub"});

  // The index of a repository git enters that had none before is read up to 32 MiB.
  write_large_index(work_ / "sub/.git/index", {}, NEW_INDEX_BYTES_AFTER + 1);
  const GitCensus after = take_git_census_since(roots(), &before);
  ASSERT_EQ(after.index_problems.size(), 1u);
  const GitIndexProblem& problem = after.index_problems[0];
  EXPECT_EQ(problem.kind, GitIndexProblem::Kind::too_large);
  EXPECT_EQ(problem.git_directory, work_ / "sub/.git");
  EXPECT_EQ(index_problem_refusal(after),
            "kiv stopped reading the git index " + (work_ / "sub/.git/index").string() +
                ": the git index is 33554433 bytes, more than the 33554432 bytes kiv reads of it; look at what is "
                "staged in " +
                (work_ / "sub").string() + " before you run kiv there again");

  // The user's own is read up to four times its size before the run.
  write_large_index(work_ / ".git/index", {{.name = "sub"}}, 4 * large);
  // Left in place, this oversized index would be reported as well and hide whether the workspace's
  // own was accepted.
  fs::remove(work_ / "sub/.git/index");
  EXPECT_TRUE(take_git_census_since(roots(), &before).index_problems.empty());
  write_large_index(work_ / ".git/index", {{.name = "sub"}}, 4 * large + 1);
  const GitCensus grown = take_git_census_since(roots(), &before);
  ASSERT_EQ(grown.index_problems.size(), 1u);
  EXPECT_EQ(grown.index_problems[0].git_directory, work_ / ".git");
  EXPECT_EQ(grown.index_problems[0].detail,
            "the git index is 1258291201 bytes, more than the 1258291200 bytes kiv reads of it");
}

TEST_F(CensusLinkedPlacesTest, ALinkedWorkTreesIndexIsReadWithItsRepositorysObjectNames) {
  const fs::path tree = root_ / "tree";
  git(work_, {"worktree", "add", "-q", tree.string()});
  const fs::path git_directory = work_ / ".git/worktrees/tree";
  // A linked work tree's git directory points to the shared one through "commondir", and the
  // object format is set in the shared one's configuration.
  ASSERT_TRUE(fs::exists(git_directory / "commondir"));
  // With SHA-1 names, the repository's, git reads two files; with SHA-256 ones, a gitlink "two".
  write_text(git_directory / "index", test_support::index_read_two_ways(REGULAR_FILE, GITLINK));
  // Asks git itself first, so that the census is compared with how git really reads these bytes.
  EXPECT_EQ(test_support::gitlinks_git_lists(tree), std::vector<std::string>{});
  const GitCensus census = take_git_census(GitCensusRoots{tree, work_ / ".git", std::nullopt});
  EXPECT_TRUE(census.index_problems.empty());
  EXPECT_EQ(census.gitlinks, (GitlinkCounts{1, 0}));
  // Without its common directory kiv cannot tell the format, and takes both readings.
  const GitCensus unsure = take_git_census(GitCensusRoots{tree, std::nullopt, std::nullopt});
  EXPECT_EQ(unsure.linked, std::vector<fs::path>{"two"});
}

}  // namespace
}  // namespace kiv::census_test
