/*
 * Checks the search for git directories kept inside another one, under "modules" and "worktrees".
 * The fixture lays out a tree by hand, find() opens its top and runs the search on that
 * descriptor, and describe() turns the entries into sorted text to compare. One test looks at the
 * whole result, the other at what a reached bound does to it.
 */
#include "git_protection/nested_git_directories.h"

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

/// A git directory laid out by hand: what git keeps for submodules and worktrees, and what a
/// sandbox may have added.
class NestedGitDirectoriesTest : public ::testing::Test {
 protected:
  NestedGitDirectoriesTest() : top_(fs::canonical(temp_.path()) / "top") {
    // A HEAD file is what makes a directory under "modules" count as a submodule. The two
    // quarantined names have one as well, yet are expected to be left out of the result.
    for (const char* repository : {"modules/library", "modules/deps/tool", "modules/library/modules/inner",
                                   "modules/kept.kiv-quarantined", "modules/kept.kiv-quarantined-2"}) {
      write_text(top_ / repository / "HEAD", "ref: refs/heads/main\n");
    }
    fs::create_directories(top_ / "worktrees/feature");
    fs::create_directories(top_ / "modules/deps/tool/worktrees/fix");
    // Neither this directory, which has no HEAD, nor the stray file below may be reported.
    fs::create_directories(top_ / "modules/empty-namespace");
    write_text(top_ / "modules/stray-file", "");
    fs::create_directories(temp_.path() / "elsewhere");
    write_text(temp_.path() / "elsewhere/HEAD", "");
    // The target has a HEAD, so following the link would make it look like a submodule; it has to
    // be reported as a link.
    fs::create_directory_symlink(temp_.path() / "elsewhere", top_ / "modules/deps/planted");
  }

  NestedGitDirectories find(const NestedGitBounds& bounds = {}) const {
    UniqueFd top(open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return find_nested_git_directories(top.get(), bounds);
  }

  /// Each entry as "relative (kind, owner)", sorted.
  static std::vector<std::string> describe(const NestedGitDirectories& found) {
    std::vector<std::string> lines;
    for (const NestedGitEntry& entry : found.entries) {
      const char* kind = entry.kind == NestedGitEntry::Kind::submodule  ? "submodule"
                         : entry.kind == NestedGitEntry::Kind::worktree ? "worktree"
                                                                        : "link";
      lines.push_back(entry.relative.string() + " (" + kind + ", owner '" + entry.owner.string() + "')");
    }
    // Directories are read in no fixed order, so the lines are sorted to be comparable.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Has to be declared before `top_`, which is initialized from its path.
  test_support::TempDir temp_;
  fs::path top_;
};

TEST_F(NestedGitDirectoriesTest, FindsSubmodulesNestedOnesAndWorktreesAndReportsLinksWithoutFollowingThem) {
  NestedGitDirectories found = find();
  EXPECT_FALSE(found.truncated);
  EXPECT_EQ(describe(found), (std::vector<std::string>{
                                 "modules/deps/planted (link, owner '')",
                                 "modules/deps/tool (submodule, owner '')",
                                 "modules/deps/tool/worktrees/fix (worktree, owner 'modules/deps/tool')",
                                 "modules/library (submodule, owner '')",
                                 "modules/library/modules/inner (submodule, owner 'modules/library')",
                                 "worktrees/feature (worktree, owner '')",
                             }));
  struct stat status {};
  ASSERT_EQ(stat((top_ / "modules/library").c_str(), &status), 0);
  auto library = std::find_if(found.entries.begin(), found.entries.end(),
                              [](const NestedGitEntry& entry) { return entry.relative == "modules/library"; });
  ASSERT_NE(library, found.entries.end());
  // The identity has to be that of the directory itself, so that a caller can tell it from another
  // one put at the same path.
  EXPECT_EQ(library->identity.inode, status.st_ino);
}

TEST_F(NestedGitDirectoriesTest, ABoundReachedSaysSo) {
  struct Case {
    const char* description;
    NestedGitBounds bounds;
  };
  // The bounds are a number of entries, then a depth; each case makes one tight and leaves the
  // other roomy. The full tree gives six entries, so fewer than six shows that the search really
  // stopped early.
  for (const Case& c : std::vector<Case>{{"few entries", {3, 12}}, {"shallow", {4096, 2}}}) {
    SCOPED_TRACE(c.description);
    NestedGitDirectories found = find(c.bounds);
    EXPECT_TRUE(found.truncated);
    EXPECT_LT(found.entries.size(), 6u);
  }
}

}  // namespace
}  // namespace kiv
