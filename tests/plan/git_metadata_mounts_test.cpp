/*
 * Checks which mounts keep a repository's git hooks and configuration out of the sandbox's reach,
 * with real repositories under a temporary directory. A test makes a repository, `areas` lists the
 * mounts a run would start from, and `protect_in` turns them into additional mounts and a watch,
 * or into an error. `describe` renders the mounts as text, so their order is compared along with
 * their paths and modes. Tests of the time after a run play the sandbox themselves, by changing
 * files between calls of `watch->after_run()`.
 */
#include "plan/git_metadata_mounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::make_repository;
using test_support::read_text;
using test_support::write_text;

/// Real repositories under one temporary directory, and the mounts a run of the workspace
/// would have before the git metadata is protected.
class GitMetadataMountsTest : public ::testing::Test {
 protected:
  // Resolved once, so that paths built from `root_` still match after the code under test has
  // resolved symbolic links, as on systems where the temporary directory is itself reached through
  // one.
  GitMetadataMountsTest() : root_(fs::canonical(temp_.path())) {}

  /// The workspace mount of `workspace` and its git directory mounts, as the plan makes them.
  std::vector<PlanMount> areas(const fs::path& workspace) const {
    // The workspace mount comes first; a test below changes its container path through
    // `mounts.front()`.
    std::vector<PlanMount> mounts = {PlanMount{workspace, workspace.string(), MountMode::rw, "workspace"}};
    CanonicalPaths paths;
    auto outside = git_dir_mounts(query_git_repository(workspace), workspace, paths);
    // An `ASSERT_` macro cannot be used in a function that returns a value, so a failure is
    // recorded here and the loop goes on with an empty list.
    EXPECT_TRUE(outside.has_value());
    for (const fs::path& directory : outside.value_or(std::vector<fs::path>{})) {
      mounts.push_back(PlanMount{directory, directory.string(), MountMode::rw, "git directory"});
    }
    return mounts;
  }

  std::expected<GitMetadataMounts, PlanError> protect(const fs::path& workspace) const {
    return protect_in(workspace, areas(workspace));
  }

  /// `protect_git_metadata` of the repository `workspace` lies in, seen through `mounts`.
  static std::expected<GitMetadataMounts, PlanError> protect_in(const fs::path& workspace,
                                                                const std::vector<PlanMount>& mounts) {
    // A new object for each call, so no path resolved for one call can influence the next.
    CanonicalPaths paths;
    return protect_git_metadata(query_git_repository(workspace), mounts, paths);
  }

  /// Each mount as "host -> container (mode)", the temporary root written as "$T"; the
  /// container path only where it differs from the host path.
  std::vector<std::string> describe(const std::vector<PlanMount>& mounts) const {
    // Turns "<root>/work/.git" into "$T/work/.git". A path outside the root, such as
    // "/home/u/link/work/.git", stays as it is.
    auto shorten = [this](const std::string& path) {
      return path.starts_with(root_.string()) ? "$T" + path.substr(root_.string().size()) : path;
    };
    std::vector<std::string> lines;
    for (const PlanMount& mount : mounts) {
      std::string line = shorten(mount.host.string());
      if (mount.container != mount.host.string()) line += " -> " + shorten(mount.container);
      lines.push_back(line + (mount.mode == MountMode::rw ? " (rw)" : " (ro)"));
    }
    return lines;
  }

  // Must stay declared before `root_`: members are initialized in declaration order, and the
  // initializer of `root_` reads this path.
  test_support::TempDir temp_;
  fs::path root_;
};

// `.git` stays writable but becomes a mount point, which cannot be renamed or removed from inside
// the container. Without that, the sandbox could move the whole directory away, read-only mounts
// included, and put its own in place. The parent has to come before the mounts inside it, or it
// would cover them.
TEST_F(GitMetadataMountsTest, AnOrdinaryCheckoutGetsItsDotGitPinnedAndItsHooksAndConfigReadOnly) {
  make_repository(root_ / "work");
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git (rw)",
                                              "$T/work/.git/hooks (ro)",
                                              "$T/work/.git/config (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, TheMetadataIsProtectedWhereTheContainerSeesTheWorkspace) {
  make_repository(root_ / "work");
  auto mounts = areas(root_ / "work");
  // Only the container path changes. The host side of each expected mount stays below "$T/work",
  // while its container side follows this path.
  mounts.front().container = "/home/u/link/work";
  auto protection = protect_in(root_ / "work", mounts);
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git -> /home/u/link/work/.git (rw)",
                                              "$T/work/.git/hooks -> /home/u/link/work/.git/hooks (ro)",
                                              "$T/work/.git/config -> /home/u/link/work/.git/config (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, MissingHooksAndConfigAreCreatedByUsBeforeTheyAreMounted) {
  make_repository(root_ / "work");
  // Only the hooks directory is taken away. The configuration stays, and its text is compared
  // afterwards to show that preparing the mounts did not rewrite it.
  fs::remove_all(root_ / "work/.git/hooks");
  const std::string config = read_text(root_ / "work/.git/config");
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  struct stat status {};
  // `lstat` does not follow links, so a symbolic link to a directory would fail the `S_ISDIR`
  // check below.
  ASSERT_EQ(lstat((root_ / "work/.git/hooks").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_TRUE(fs::is_empty(root_ / "work/.git/hooks"));
  EXPECT_EQ(read_text(root_ / "work/.git/config"), config);
  EXPECT_EQ(describe(protection->mounts).size(), 3u);
}

/// The names below `directory`, sorted.
std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) names.push_back(entry.path().string());
  // Directory iteration has no defined order, and two listings are compared for equality below.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(GitMetadataMountsTest, ALinkOrAStrangeFileWhereGitMetadataBelongsStopsTheRun) {
  struct Case {
    // Also the name of the case's workspace directory, so it must be unique and hold no slash.
    const char* description;
    std::function<void(const fs::path& work, const fs::path& elsewhere)> plant;
    std::string path;  ///< below the workspace
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"hooks linked to another directory",
       [](const fs::path& work, const fs::path& elsewhere) {
         // The name has to be free first, because creating a link fails where something already
         // exists.
         fs::remove_all(work / ".git/hooks");
         fs::create_directory_symlink(elsewhere, work / ".git/hooks");
       },
       ".git/hooks", "it is a symbolic link"},
      {"config linked to another file",
       [](const fs::path& work, const fs::path& elsewhere) {
         // Moved rather than deleted, so git still finds a valid configuration through the link
         // and the link alone is what gets refused.
         fs::rename(work / ".git/config", elsewhere / "config");
         fs::create_symlink(elsewhere / "config", work / ".git/config");
       },
       ".git/config", "it is a symbolic link"},
      {"hooks as a file",
       [](const fs::path& work, const fs::path&) {
         fs::remove_all(work / ".git/hooks");
         write_text(work / ".git/hooks", "");
       },
       ".git/hooks", "it is not a directory"},
      {"config.worktree linked to another file",
       [](const fs::path& work, const fs::path& elsewhere) {
         // Given a real target, so the link is not a dangling one.
         write_text(elsewhere / "config.worktree", "");
         fs::create_symlink(elsewhere / "config.worktree", work / ".git/config.worktree");
       },
       ".git/config.worktree", "it is a symbolic link"},
      {".git linked to a git directory inside the workspace",
       [](const fs::path& work, const fs::path&) {
         // The target lies inside the workspace here, so `elsewhere` stays empty and both of its
         // listings are empty too.
         fs::rename(work / ".git", work / "real-git");
         fs::create_directory_symlink(work / "real-git", work / ".git");
       },
       ".git", "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path work = root_ / c.description;
    const fs::path elsewhere = root_ / (std::string(c.description) + " elsewhere");
    make_repository(work);
    fs::create_directories(elsewhere);
    c.plant(work, elsewhere);
    // Taken after planting and before the call, so any difference later would come from something
    // created or deleted through a link.
    const std::vector<std::string> planted = listing(elsewhere);
    auto protection = protect_in(work, {PlanMount{work, work.string(), MountMode::rw, "workspace"}});
    // Reading `error()` of an `expected` that holds a value is undefined, so the test has to stop
    // here if the call succeeded.
    ASSERT_FALSE(protection.has_value());
    EXPECT_EQ(protection.error().display(),
              "cannot protect " + (work / c.path).string() + " from the sandbox: " + c.problem +
                  " (git's hooks and configuration are mounted read-only, never through a link where the sandbox "
                  "can write)");
    EXPECT_EQ(listing(elsewhere), planted);
  }
}

TEST_F(GitMetadataMountsTest, ALinkedWorktreeGetsItsDotGitFileAndItsCommonDirectoryProtected) {
  make_repository(root_ / "main");
  // Git names the worktree's own directory after the last part of the path, hence
  // "worktrees/feature" in the mounts below.
  git(root_ / "main", {"worktree", "add", "-q", (root_ / "feature").string()});
  auto protection = protect(root_ / "feature");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // "worktrees" becomes a mount point too: renamed away, it would take the worktree's git
  // directory along and leave its name free for one of the sandbox's making.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/feature/.git (ro)",
                                              "$T/main/.git/worktrees (rw)",
                                              "$T/main/.git/hooks (ro)",
                                              "$T/main/.git/config (ro)",
                                              "$T/main/.git/worktrees/feature/commondir (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, ARunInASubdirectoryProtectsTheGitDirectoryMountedOutsideIt) {
  make_repository(root_ / "repo");
  fs::create_directories(root_ / "repo/sub");
  // This file is optional. Because it exists here, a third read-only mount appears, which the
  // ordinary checkout above does not have.
  write_text(root_ / "repo/.git/config.worktree", "");
  auto protection = protect(root_ / "repo/sub");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // There is no line for "$T/repo/.git" itself: it lies outside the workspace and is already a
  // mount of its own, so it needs no pinning.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/repo/.git/hooks (ro)",
                                              "$T/repo/.git/config (ro)",
                                              "$T/repo/.git/config.worktree (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, AfterTheRunARedirectingFileTheSandboxAddedIsRemovedAndNamed) {
  make_repository(root_ / "work");
  write_text(root_ / "planted/config", "[core]\n\thooksPath = /tmp\n");
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // Nothing has changed yet, so the watch must not report what the repository already held.
  EXPECT_TRUE(protection->watch->after_run().empty());

  // What the sandbox could still write: "commondir" in the git directory, here a link.
  fs::create_symlink(root_ / "planted", root_ / "work/.git/commondir");
  write_text(root_ / "work/.git/config.worktree", "[core]\n\tfsmonitor = true\n");
  Warnings warnings = protection->watch->after_run();
  const std::string tail = ", which would make git take its hooks or configuration from elsewhere; kiv removed it";
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{
                                "warning: the sandbox created " + (root_ / "work/.git/commondir").string() + tail,
                                "warning: the sandbox created " + (root_ / "work/.git/config.worktree").string() + tail,
                            }));
  // `symlink_status` looks at the link itself, so a leftover link would be noticed whatever became
  // of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.git/commondir")));
  EXPECT_FALSE(fs::exists(root_ / "work/.git/config.worktree"));
  // Removing the link must not reach into the directory it pointed to.
  EXPECT_EQ(read_text(root_ / "planted/config"), "[core]\n\thooksPath = /tmp\n");
}

TEST_F(GitMetadataMountsTest, OutsideARepositoryNothingIsMountedAndANewRepositoryIsNamedAfterTheRun) {
  fs::create_directories(root_ / "plain");
  auto protection = protect(root_ / "plain");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  EXPECT_TRUE(protection->mounts.empty());
  // The watch exists even when there is nothing to mount, since a repository may still appear
  // during the run.
  EXPECT_TRUE(protection->watch->after_run().empty());

  make_repository(root_ / "plain");
  EXPECT_EQ(
      protection->watch->after_run().lines,
      (std::vector<std::string>{"warning: the sandbox created a git repository at " + (root_ / "plain/.git").string() +
                                "; its hooks and configuration run when you use git there"}));
}

}  // namespace
}  // namespace kiv
