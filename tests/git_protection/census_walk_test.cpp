/*
 * Checks the walk that takes a census of a workspace, above all the shortcut of reusing an earlier
 * census for directories whose change time has not moved. Typically a test builds a tree, waits
 * until the clock has passed its creation, takes an earlier census and compares the next one with
 * a census taken without any earlier one. The rule behind this is that reuse may save work but
 * must not change the result. The last two tests check what a census records about git files,
 * links and git directories of other names.
 */
#include "git_protection/census_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_protection/pointer_digest.h"
#include "git_protection/set_aside.h"
#include "support/wait_for.h"
#include "util/ready_threads.h"
#include "util/unique_fd.h"
#include "census_test_workspace.h"

namespace kiv::census_test {
namespace {

class CensusWalkTest : public CensusWorkspaceTest {};

TEST_F(CensusWalkTest, ADirectoryWhoseChangeTimeHasNotMovedIsTakenFromTheEarlierCensusAndAMovedOneListedAgain) {
  fs::create_directories(work_ / "kept/inner");
  fs::create_directories(work_ / "changed");
  // The earlier census is taken once the directories' change times lie in the past.
  const FileTime made = FileTime::now();
  // If the census were taken in the same clock tick as the directories, their times could not be
  // told from later changes, and they would be listed again instead of reused.
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > made; }));
  GitCensus earlier = take_git_census_since(roots(), nullptr);
  auto record_of = [](GitCensus& census, const std::string& relative) -> GitCensusDirectory& {
    auto found = std::find_if(census.directories.begin(), census.directories.end(),
                              [&](const GitCensusDirectory& directory) { return directory.relative == relative; });
    EXPECT_NE(found, census.directories.end()) << relative;
    return *found;
  };
  // What only a look at the earlier census can give: a directory git would take for a git
  // directory, which these are not.
  const std::vector<GitCensusMarker> markers = {{"HEAD", 1, {}, false}, {"objects", 2, {}, false}, {"refs", 3, {}, false}};
  record_of(earlier, "kept").markers = markers;
  record_of(earlier, "changed").markers = markers;
  // Adding a file moves the change time of "changed" but not that of "kept".
  write_text(work_ / "changed/new-file", "");

  GitCensus now = take_git_census_since(roots(), &earlier);
  // The made-up markers serve as a tracer: they survive only where the earlier record was taken
  // over, and vanish where the directory was listed again.
  EXPECT_EQ(record_of(now, "kept").markers, markers);
  EXPECT_TRUE(record_of(now, "changed").markers.empty());
  EXPECT_EQ(record_of(now, "kept/inner"), record_of(earlier, "kept/inner"));

  // A change in the same tick as the earlier census could hide behind its time: listed again.
  earlier.taken = record_of(earlier, "kept").changed;
  // `taken` now equals the change time of "kept", so that time no longer lies before the earlier
  // census and the record is not reused.
  now = take_git_census_since(roots(), &earlier);
  EXPECT_TRUE(record_of(now, "kept").markers.empty());
}

TEST_F(CensusWalkTest, AWideTreeTakenFromTheEarlierCensusIsAFreshCensusAndShowsWhatAppearedDeepInIt) {
  // More than a thousand directories: the earlier census's are looked at by several threads.
  for (int package = 0; package < 40; ++package) {
    // 40 packages with 13 modules, each holding a "lib", make 40 + 40 * 13 * 2 = 1080 directories,
    // above the 1000 checked below.
    for (int module = 0; module < 13; ++module) {
      fs::create_directories(work_ / "node_modules" / ("p" + std::to_string(package)) / ("m" + std::to_string(module)) / "lib");
    }
  }
  const FileTime made = FileTime::now();
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > made; }));
  const GitCensus earlier = take_git_census_since(roots(), nullptr);
  ASSERT_GT(earlier.directories.size(), 1000U);
  auto places = [](const GitCensus& census) {
    std::vector<std::string> found;
    for (const GitCensusEntry& entry : census.entries) found.push_back(entry.relative.native());
    // Sorted, so that the comparison does not depend on the order of the entries.
    std::sort(found.begin(), found.end());
    return found;
  };
  const GitCensus unchanged = take_git_census_since(roots(), &earlier);
  EXPECT_EQ(unchanged.directories, earlier.directories);
  EXPECT_EQ(places(unchanged), places(earlier));
  // Threads started ahead share the looks as well.
  ReadyThreads helpers(3);
  EXPECT_TRUE(same_places(take_git_census_since(roots(), &earlier, {}, &helpers), unchanged));
  // Unchanged directories may be left with the earlier census rather than copied.
  bool left = false;
  const GitCensus without = take_git_census_since(roots(), &earlier, {}, &helpers, &left);
  EXPECT_TRUE(left);
  EXPECT_TRUE(without.directories.empty());
  // `without` holds no directories, so the comparison is told with `false` to leave them out.
  EXPECT_TRUE(same_places(without, unchanged, false));

  // Deep in leaves the earlier census listed, in a new directory, and in a subtree swapped
  // with its sibling, whose paths the earlier census had with other directories.
  write_text(work_ / "node_modules/p3/m4/lib/.git", "gitdir: /elsewhere\n");
  make_repository(work_ / "node_modules/p37/m12/lib/new");
  fs::create_directory(work_ / "node_modules/p6/m0/lib/.git");
  fs::rename(work_ / "node_modules/p5", work_ / "node_modules/swap");
  // With "p5" parked as "swap", the two trade places; the ".git" made in "p6/m0/lib" is therefore
  // expected at "p5/m0/lib".
  fs::rename(work_ / "node_modules/p6", work_ / "node_modules/p5");
  fs::rename(work_ / "node_modules/swap", work_ / "node_modules/p6");
  const GitCensus now = take_git_census_since(roots(), &earlier);
  const GitCensus fresh = take_git_census_since(roots(), nullptr);
  EXPECT_EQ(places(now), places(fresh));
  EXPECT_TRUE(same_places(take_git_census_since(roots(), &earlier, {}, &helpers), now));
  EXPECT_TRUE(same_places(take_git_census_since(roots(), &earlier, {}, nullptr, &left), now));
  // `left` was still true from the call on the unchanged tree, so this also shows that the walk
  // writes false and does not merely leave the flag untouched.
  EXPECT_FALSE(left);
  std::vector<std::string> created;
  for (const GitCensusEntry& entry : created_since(earlier, now)) created.push_back(entry.relative.native());
  for (const char* place : {"node_modules/p3/m4/lib/.git", "node_modules/p37/m12/lib/new/.git",
                            "node_modules/p5/m0/lib/.git"}) {
    EXPECT_NE(std::find(created.begin(), created.end(), place), created.end()) << place;
  }
}

TEST_F(CensusWalkTest, ACensusOfAnUnchangedTreeTakenFromAnEarlierOneIsAFreshCensusWithinItsOwnBounds) {
  fs::create_directories(work_ / "a/b/c/d/e");
  fs::create_directories(work_ / "a/x");
  fs::create_directories(work_ / "f/g");
  make_repository(work_ / "a/b/nested");
  make_repository(work_ / "a/b/c/d/deep");
  const FileTime made = FileTime::now();
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > made; }));
  const GitCensusBounds whole;
  // A depth of 2 cuts off "a/b/c/d/e", while 200000 entries are far more than this tree has.
  const GitCensusBounds shallow{2, 200000};
  const GitCensusBounds few{8, 12};
  struct Case {
    const char* description;
    GitCensusBounds earlier;
    GitCensusBounds now;
  };
  const Case cases[] = {
      {"the same bounds", whole, whole},
      {"the depth bound reached both times", shallow, shallow},
      {"a depth bound reached now only", whole, shallow},
      {"a depth bound reached before only", shallow, whole},
      {"the entry bound reached now only", whole, few},
      {"the entry bound reached before only", few, whole},
  };
  for (const Case& c : cases) {
    const GitCensus earlier = take_git_census_since(roots(), nullptr, c.earlier);
    const GitCensus now = take_git_census_since(roots(), &earlier, c.now);
    // The yardstick has the bounds of `now`, not those of `earlier`: what was cut off before must
    // be walked if the new bounds allow it, and what was walked before must be cut off if they do
    // not.
    const GitCensus fresh = take_git_census_since(roots(), nullptr, c.now);
    EXPECT_TRUE(same_places(now, fresh)) << c.description;
    EXPECT_EQ(now.unchecked, fresh.unchecked) << c.description;
    EXPECT_EQ(now.depth_bound, fresh.depth_bound) << c.description;
    EXPECT_EQ(now.entries_bound, fresh.entries_bound) << c.description;
  }
  // Without these two checks the table could pass with bounds that this tree never reaches.
  EXPECT_TRUE(take_git_census_since(roots(), nullptr, shallow).depth_bound);
  EXPECT_TRUE(take_git_census_since(roots(), nullptr, few).entries_bound);
}

TEST_F(CensusWalkTest, EachGitFileAndLinkIsRecordedWithWhereItLeadsAndAFileWrittenOverInPlaceIsNew) {
  write_text(work_ / "sub/.git", "gitdir: ../.git/modules/sub\n");
  fs::create_directories(work_ / "linked");
  fs::create_symlink("../.git", work_ / "linked/.git");
  fs::create_directories(work_ / "plain");
  // The census is taken once what it finds was made in the past: made in its tick, it is new.
  const FileTime made = FileTime::now();
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > made; }));
  const GitCensus before = take_git_census_since(roots(), nullptr);
  std::vector<std::string> recorded;
  for (const GitCensusEntry& entry : before.entries) {
    const fs::path parent = work_ / entry.relative.parent_path();
    UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The digest is computed again from the parent directory; where none comes back, the entry
    // must hold an empty one. The workspace's own ".git" is a directory, and so it is missing from
    // the list expected below.
    auto digest = pointer_digest(parent_fd.get(), entry.relative.filename().native());
    EXPECT_EQ(entry.digest, digest.value_or("")) << entry.relative;
    if (!entry.digest.empty()) recorded.push_back(entry.relative.native());
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"linked/.git", "sub/.git"}));
  // The link has a digest as well, but it does not count as a git file.
  EXPECT_EQ(found_git_files(before), std::vector<fs::path>{work_ / "sub/.git"});

  // The same inode, leading elsewhere.
  struct stat was {};
  struct stat is {};
  ASSERT_EQ(lstat((work_ / "sub/.git").c_str(), &was), 0);
  write_text(work_ / "sub/.git", "gitdir: /tmp/made-by-the-sandbox\n");
  ASSERT_EQ(lstat((work_ / "sub/.git").c_str(), &is), 0);
  // The same inode proves that the file was overwritten and not replaced, so comparing inode
  // numbers could not reveal the change.
  ASSERT_EQ(is.st_ino, was.st_ino);
  std::vector<std::string> created;
  for (const GitCensusEntry& entry : created_since(before, take_git_census_since(roots(), &before))) {
    created.push_back(entry.relative.native());
  }
  EXPECT_EQ(created, std::vector<std::string>{"sub/.git"});
}

TEST_F(CensusWalkTest, AGitDirectoryWhateverItsNameIsLookedIntoAsADotGitIsAndNotWalkedAndOneSetAsideNotAtAll) {
  git(root_, {"init", "-q", "--bare", (work_ / "bare.git").string()});
  fs::create_directories(work_ / "bare.git/worktrees/wt");
  fs::create_directories(work_ / "bare.git/rebase-merge");
  fs::create_directories(work_ / ".stash");
  // The repository goes to ".stash/sep.git", and "sep" gets a ".git" file pointing to it. Both
  // sides should show up: the first as a listed git directory, the second as an entry.
  git(root_, {"init", "-q", "--separate-git-dir", (work_ / ".stash/sep.git").string(), (work_ / "sep").string()});
  // Set aside by an earlier run: what it keeps is none of the census's business.
  git(root_, {"init", "-q", "--bare", (work_ / "old/.git.kiv-quarantined-1").string()});
  fs::create_directories(work_ / "old/.git.kiv-quarantined-1/worktrees/wt");

  const GitCensus census = take_git_census(roots());
  auto directory = [&](const std::string& relative) {
    return std::find_if(census.directories.begin(), census.directories.end(),
                        [&](const GitCensusDirectory& listed) { return listed.relative == relative; });
  };
  for (const std::string git_directory : {"bare.git", ".stash/sep.git", "old/.git.kiv-quarantined-1"}) {
    ASSERT_NE(directory(git_directory), census.directories.end()) << git_directory;
    EXPECT_TRUE(directory(git_directory)->git_directory()) << git_directory;
    // A git directory is listed, but with no subdirectories, which is why "objects" and "refs"
    // have no record of their own.
    EXPECT_TRUE(directory(git_directory)->subdirectories.empty()) << git_directory;
  }
  EXPECT_EQ(directory("bare.git/objects"), census.directories.end());
  EXPECT_EQ(directory("old/.git.kiv-quarantined-1/refs"), census.directories.end());
  std::vector<std::string> kept;
  for (const GitCensusEntry& entry : census.entries) {
    // Entries inside the workspace's own ".git" are left out, so the list below covers only what
    // this test built.
    if (!entry.relative.native().starts_with(".git/")) kept.push_back(entry.relative.native());
  }
  std::sort(kept.begin(), kept.end());
  // The "wt" worktree is reported for "bare.git" but not for the directory set aside, though both
  // were given the same "worktrees/wt".
  EXPECT_EQ(kept, (std::vector<std::string>{".git", "bare.git/rebase-merge", "bare.git/worktrees/wt", "sep/.git"}));
}

}  // namespace
}  // namespace kiv::census_test
