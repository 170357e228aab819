#include "git_protection/linked_places.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/set_aside.h"
#include "census_test_workspace.h"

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
  fs::rename(work_ / "a/b/c/d/e/f/sub/.git/config.kiv-quarantined", work_ / "a/b/c/d/e/f/sub/.git/config");
  const GitCensus next = take_git_census_since(roots(), &now, bounds);
  EXPECT_TRUE(created_since(next, take_git_census_since(roots(), &next, bounds)).empty());
}

}  // namespace
}  // namespace kiv::census_test
