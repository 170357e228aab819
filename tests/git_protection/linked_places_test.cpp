#include "git_protection/linked_places.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/set_aside.h"
#include "census_test_workspace.h"
#include "support/hand_made_index.h"

namespace kiv::census_test {
namespace {

using ::testing::HasSubstr;

class CensusLinkedPlacesTest : public CensusWorkspaceTest {};

TEST_F(CensusLinkedPlacesTest, WhatTheIndexAndGitmodulesNameIsLookedAtWhateverTheBounds) {
  const GitCensusBounds bounds{2, 20000};
  const GitCensus before = take_git_census_since(roots(), nullptr, bounds);
  plant_repository(work_ / "a/b/c/d/e/f/sub");
  git(work_, {"add", "a/b/c/d/e/f/sub"});
  git(work_, {"commit", "-q", "-m", "add a deep submodule"});
  plant_repository(work_ / "m/n/o/p/named");
  write_text(work_ / ".gitmodules", "[submodule \"named\"]\n\tpath = m/n/o/p/named\n\turl = ./nowhere\n"
                                    "[submodule \"out\"]\n\tpath = ../escape\n");
  ASSERT_TRUE(status_runs_the_monitor());

  const GitCensus now = take_git_census_since(roots(), &before, bounds);
  EXPECT_TRUE(now.depth_bound);
  Warnings warnings = quarantine_created(before, now, bounds);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "a/b/c/d/e/f/sub/.git").string() + APPEARED)));
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "m/n/o/p/named/.git").string() + APPEARED)));
  EXPECT_FALSE(status_runs_the_monitor());
  // The user's own, there before, stays: the census before the run looked there too.
  fs::rename(work_ / "a/b/c/d/e/f/sub/.git/config.kiv-quarantined-1", work_ / "a/b/c/d/e/f/sub/.git/config");
  const GitCensus next = take_git_census_since(roots(), &now, bounds);
  EXPECT_TRUE(created_since(next, take_git_census_since(roots(), &next, bounds)).empty());
}

TEST_F(CensusLinkedPlacesTest, EveryIndexGitReadsIsReadAsGitReadsIt) {
  // Entries only where the walk stops short: what lies past them is found through the indexes.
  const GitCensusBounds bounds{8, 20};
  for (int n = 0; n < 40; ++n) write_text(work_ / ("padding-" + std::to_string(n)), "");
  make_repository(work_ / "own");
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,own"});
  git(work_, {"update-index", "--split-index"});
  const GitCensus before = take_git_census_since(roots(), nullptr, bounds);
  // Recorded through the split index, and left out of ".gitmodules".
  plant_repository(work_ / "zz/split");
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,2222222222222222222222222222222222222222,zz/split"});
  // Recorded in the index of the user's own submodule.
  plant_repository(work_ / "own/zz/deep");
  git(work_ / "own", {"update-index", "--add", "--cacheinfo", "160000,3333333333333333333333333333333333333333,zz/deep"});
  ASSERT_TRUE(status_runs_the_monitor());

  const GitCensus now = take_git_census_since(roots(), &before, bounds);
  EXPECT_TRUE(now.entries_bound);
  EXPECT_THAT(now.linked, ::testing::IsSupersetOf({fs::path("own"), fs::path("zz/split"), fs::path("own/zz/deep")}));
  Warnings warnings = quarantine_created(before, now, bounds);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "zz/split/.git").string() + APPEARED)));
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "own/zz/deep/.git").string() + APPEARED)));
  EXPECT_FALSE(status_runs_the_monitor());
  EXPECT_TRUE(fs::exists(work_ / "own/.git/config"));
}

TEST_F(CensusLinkedPlacesTest, AWorkspaceBelowTheTopIsLookedAtThroughTheTopsIndex) {
  const fs::path workspace = work_ / "project";
  fs::create_directories(workspace);
  const GitCensusRoots below_top{workspace, std::nullopt, work_};
  const GitCensusBounds bounds{1, 200000};
  const GitCensus before = take_git_census_since(below_top, nullptr, bounds);
  plant_repository(workspace / "a/b/c/sub");
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,2222222222222222222222222222222222222222,project/a/b/c/sub"});
  const GitCensus now = take_git_census_since(below_top, &before, bounds);
  EXPECT_THAT(now.linked, ::testing::Contains(fs::path("a/b/c/sub")));
  Warnings warnings = quarantine_created(before, now, bounds);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((workspace / "a/b/c/sub/.git").string() + APPEARED)));
}

TEST_F(CensusLinkedPlacesTest, AnIndexThatNamesAGitlinkGitNeverWritesIsMovedAsideAndRefusesTheNextRun) {
  for (const std::string path : {".", "./", "", "vendor/../", "a/.git/b"}) {
    SCOPED_TRACE("gitlink \"" + path + "\"");
    const GitCensus before = take_git_census(roots());
    write_text(work_ / ".git/index", test_support::index_of(2, {{path}}));
    const GitCensus now = take_git_census(roots());
    ASSERT_EQ(now.index_problems.size(), 1u);
    EXPECT_EQ(index_problem_refusal(now),
              "the git index " + (work_ / ".git/index").string() + " names a submodule at \"" +
                  path +
                  "\", a path git itself never writes and that would make git enter it without end; run `git reset` "
                  "(or `git read-tree HEAD`) in " +
                  work_.string() + " to rebuild it, then run kiv again");
    Warnings warnings = quarantine_created(before, now);
    EXPECT_THAT(warnings.lines,
                ::testing::Contains("warning: the git index " + (work_ / ".git/index").string() +
                                    " names a submodule at \"" + path +
                                    "\", a path git itself never writes and that would make git enter it without "
                                    "end; kiv moved it to " +
                                    (work_ / ".git/index.kiv-quarantined-1").string() +
                                    " and wrote the index again without that entry, so what was staged in " +
                                    work_.string() + " is as it was"));
    EXPECT_TRUE(fs::exists(work_ / ".git/index"));
    EXPECT_FALSE(index_problem_refusal(take_git_census(roots())).has_value());
    fs::remove(work_ / ".git/index.kiv-quarantined-1");
  }
}

TEST_F(CensusLinkedPlacesTest, AnIndexNobodyCanReadIsNamedWithWhatToRun) {
  const GitCensus before = take_git_census(roots());
  write_text(work_ / ".git/index", std::string("DIRC\0\0\0\x09\0\0\0\0", 12) + std::string(20, '\0'));
  const GitCensus now = take_git_census(roots());
  auto refusal = index_problem_refusal(now);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_THAT(*refusal, ::testing::StartsWith("neither kiv nor git can read the git index " +
                                              (work_ / ".git/index").string() + " ("));
  Warnings warnings = quarantine_created(before, now);
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0], HasSubstr("so kiv cannot tell which repositories git would enter from it; move it "
                                           "away and run `git reset` in " +
                                           work_.string() + " to rebuild it before you use git there"));
  EXPECT_TRUE(fs::exists(work_ / ".git/index"));
}

}  // namespace
}  // namespace kiv::census_test
