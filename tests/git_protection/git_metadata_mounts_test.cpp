/*
 * Runs protect_git_metadata over real repositories and compares the mounts it returns, turned into
 * short lines by describe, with an exact list: mount points first, parents before what lies in
 * them, then the hooks and configuration files. Other tests plant links, odd files or redirecting
 * files and expect an error with the planted files untouched. The rest follow the result further,
 * to the watch that looks for files added during the run, and to protect_git_config_targets, which
 * is given the mounts made so far. Paths are compared as text, so the temporary root is canonical.
 */
#include "git_protection/git_metadata_mounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>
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
  // describe shortens paths by this prefix, and git reports resolved paths, so both have to use
  // one spelling. temp_ is declared before root_ because it has to exist first.
  GitMetadataMountsTest() : root_(fs::canonical(temp_.path())) {}

  /// The workspace mount of `workspace` and its git directory mounts, as the plan makes them.
  std::vector<GitMount> areas(const fs::path& workspace) const {
    // The workspace mount comes first in the list; a test below relies on that when it changes
    // front().
    std::vector<GitMount> mounts = {GitMount{workspace, workspace.string(), MountMode::rw, "workspace"}};
    CanonicalPaths paths;
    // A linked worktree or a run in a subdirectory has its git directory outside the workspace.
    // Such a directory gets a writable mount of its own here.
    auto outside = git_dir_mounts(query_git_repository(workspace), workspace, paths);
    EXPECT_TRUE(outside.has_value());
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only noted
    // above and the loop then runs over an empty list.
    for (const fs::path& directory : outside.value_or(std::vector<fs::path>{})) {
      mounts.push_back(GitMount{directory, directory.string(), MountMode::rw, "git directory"});
    }
    return mounts;
  }

  std::expected<GitMetadataMounts, GitProtectionError> protect(const fs::path& workspace) const {
    return protect_in(workspace, areas(workspace));
  }

  /// `protect_git_metadata` of the repository `workspace` lies in, seen through `mounts`.
  static std::expected<GitMetadataMounts, GitProtectionError> protect_in(const fs::path& workspace,
                                                                         const std::vector<GitMount>& mounts) {
    // A new CanonicalPaths for each call keeps anything resolved for an earlier state of the tree
    // out of this one; some tests change files between two calls.
    CanonicalPaths paths;
    return protect_git_metadata(query_git_repository(workspace), mounts, paths);
  }

  /// Each mount as "host -> container (mode)", the temporary root written as "$T"; the
  /// container path only where it differs from the host path.
  std::vector<std::string> describe(const std::vector<GitMount>& mounts) const {
    auto shorten = [this](const std::string& path) {
      // With the root /tmp/x, the path /tmp/x/work/.git becomes $T/work/.git. A path that does not
      // begin with the root, such as /home/u/link/work, stays whole.
      return path.starts_with(root_.string()) ? "$T" + path.substr(root_.string().size()) : path;
    };
    std::vector<std::string> lines;
    for (const GitMount& mount : mounts) {
      std::string line = shorten(mount.host.string());
      if (mount.container != mount.host.string()) line += " -> " + shorten(mount.container);
      lines.push_back(line + (mount.mode == MountMode::rw ? " (rw)" : " (ro)"));
    }
    return lines;
  }

  test_support::TempDir temp_;
  fs::path root_;
};

TEST_F(GitMetadataMountsTest, AnOrdinaryCheckoutGetsItsDotGitPinnedAndItsHooksAndConfigReadOnly) {
  make_repository(root_ / "work");
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // A new repository has no `modules`; it is made and mounted read-only, so that no submodule's
  // git directory can be added there during the run. .git stays writable for git's ordinary work,
  // but as a mount point it cannot be renamed away.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git (rw)",
                                              "$T/work/.git/modules (ro)",
                                              "$T/work/.git/hooks (ro)",
                                              "$T/work/.git/config (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, TheMetadataIsProtectedWhereTheContainerSeesTheWorkspace) {
  make_repository(root_ / "work");
  auto mounts = areas(root_ / "work");
  // Only the container side of the workspace mount changes. Each metadata mount has to put its
  // part below the workspace onto this path, while its host path stays as it was.
  mounts.front().container = "/home/u/link/work";
  auto protection = protect_in(root_ / "work", mounts);
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git -> /home/u/link/work/.git (rw)",
                                              "$T/work/.git/modules -> /home/u/link/work/.git/modules (ro)",
                                              "$T/work/.git/hooks -> /home/u/link/work/.git/hooks (ro)",
                                              "$T/work/.git/config -> /home/u/link/work/.git/config (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, MissingHooksAndConfigAreCreatedByUsBeforeTheyAreMounted) {
  make_repository(root_ / "work");
  fs::remove_all(root_ / "work/.git/hooks");
  const std::string config = read_text(root_ / "work/.git/config");
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  struct stat status {};
  // lstat does not follow a link, so a link to some directory would not pass for the directory kiv
  // is to make.
  ASSERT_EQ(lstat((root_ / "work/.git/hooks").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_TRUE(fs::is_empty(root_ / "work/.git/hooks"));
  // The configuration was there already, and keeps its text.
  EXPECT_EQ(read_text(root_ / "work/.git/config"), config);
  EXPECT_EQ(describe(protection->mounts).size(), 4u);
}

/// The names below `directory`, sorted.
std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) names.push_back(entry.path().string());
  // Directory iteration has no fixed order, so the names are sorted to make two listings
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(GitMetadataMountsTest, ALinkOrAStrangeFileWhereGitMetadataBelongsStopsTheRun) {
  struct Case {
    const char* description;
    // `plant` changes the finished repository at `work`; `elsewhere` is a directory outside it for
    // links to lead to.
    std::function<void(const fs::path& work, const fs::path& elsewhere)> plant;
    std::string path;  ///< below the workspace
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"hooks linked to another directory",
       [](const fs::path& work, const fs::path& elsewhere) {
         fs::remove_all(work / ".git/hooks");
         fs::create_directory_symlink(elsewhere, work / ".git/hooks");
       },
       ".git/hooks", "it is a symbolic link"},
      {"config linked to another file",
       [](const fs::path& work, const fs::path& elsewhere) {
         // The real file is only moved, so git can still read the configuration through the link.
         // The refusal is then for the link and not for a broken repository.
         fs::rename(work / ".git/config", elsewhere / "config");
         fs::create_symlink(elsewhere / "config", work / ".git/config");
       },
       ".git/config", "it is a symbolic link"},
      {"hooks as a file",
       [](const fs::path& work, const fs::path&) {
         fs::remove_all(work / ".git/hooks");
         // Even an empty file at this name has to stop the run: kiv makes `hooks` where it is
         // missing, but does not replace what the user has there.
         write_text(work / ".git/hooks", "");
       },
       ".git/hooks", "it is not a directory"},
      {"config.worktree linked to another file",
       [](const fs::path& work, const fs::path& elsewhere) {
         write_text(elsewhere / "config.worktree", "");
         fs::create_symlink(elsewhere / "config.worktree", work / ".git/config.worktree");
       },
       ".git/config.worktree", "it is a symbolic link"},
      {"a link among the submodules' git directories",
       [](const fs::path& work, const fs::path& elsewhere) {
         fs::create_directories(work / ".git/modules");
         fs::create_directory_symlink(elsewhere, work / ".git/modules/library");
       },
       ".git/modules/library", "it is a symbolic link"},
      {"a link where the worktrees' git directories are kept",
       [](const fs::path& work, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, work / ".git/worktrees");
       },
       ".git/worktrees", "it is a symbolic link"},
      {"a git directory filled with more entries than one holds",
       [](const fs::path& work, const fs::path&) {
         // 4100 files are over the limit of 4096 by themselves, whatever git init put there. Their
         // names are those of set-aside configurations, which would otherwise each get a mount.
         for (int n = 0; n < 4100; ++n) write_text(work / ".git" / ("config.kiv-quarantined-" + std::to_string(n)), "");
       },
       ".git", "it holds more than 4096 entries"},
      {".git linked to a git directory inside the workspace",
       [](const fs::path& work, const fs::path&) {
         // Git works through this link as before. It lies in the writable workspace, though, where
         // the sandbox could point it at another directory.
         fs::rename(work / ".git", work / "real-git");
         fs::create_directory_symlink(work / "real-git", work / ".git");
       },
       ".git", "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The description also serves as the directory name, so each case has a repository of its own,
    // and the paths in the errors contain spaces.
    const fs::path work = root_ / c.description;
    const fs::path elsewhere = root_ / (std::string(c.description) + " elsewhere");
    make_repository(work);
    fs::create_directories(elsewhere);
    c.plant(work, elsewhere);
    // Listed after planting, so the comparison at the end shows only what kiv did.
    const std::vector<std::string> planted = listing(elsewhere);
    auto protection = protect_in(work, {GitMount{work, work.string(), MountMode::rw, "workspace"}});
    ASSERT_FALSE(protection.has_value());
    EXPECT_EQ(protection.error().display(),
              "cannot protect " + (work / c.path).string() + " from the sandbox: " + c.problem +
                  " (git's hooks and configuration are mounted read-only, never through a link where the sandbox "
                  "can write)");
    // The refusal has to come before anything is made or changed: a file created through the link
    // would turn up in this listing.
    EXPECT_EQ(listing(elsewhere), planted);
  }
}

TEST_F(GitMetadataMountsTest, ALinkedWorktreeGetsItsDotGitFileAndItsCommonDirectoryProtected) {
  make_repository(root_ / "main");
  git(root_ / "main", {"worktree", "add", "-q", (root_ / "feature").string()});
  auto protection = protect(root_ / "feature");
  // main/.git lies outside the workspace and is a mount already, from areas(), so no line pins it
  // again. The same holds for the worktree's own git directory: only files in it are added.
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // "worktrees" becomes a mount point too: renamed away, it would take the worktree's git
  // directory along and leave its name free for one of the sandbox's making.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/feature/.git (ro)",
                                              "$T/main/.git/modules (ro)",
                                              "$T/main/.git/worktrees (rw)",
                                              "$T/main/.git/hooks (ro)",
                                              "$T/main/.git/config (ro)",
                                              "$T/main/.git/worktrees/feature/commondir (ro)",
                                              "$T/main/.git/worktrees/feature/gitdir (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, ARunInASubdirectoryProtectsTheGitDirectoryMountedOutsideIt) {
  make_repository(root_ / "repo");
  fs::create_directories(root_ / "repo/sub");
  // Git reads config.worktree only where this extension is on. With it set, the file belongs to
  // the user's setup and is mounted rather than refused.
  git(root_ / "repo", {"config", "extensions.worktreeConfig", "true"});
  write_text(root_ / "repo/.git/config.worktree", "");
  auto protection = protect(root_ / "repo/sub");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // The workspace `sub` has no .git of its own, and repo/.git is a mount from areas() already, so
  // no writable mount point is added here.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/repo/.git/modules (ro)",
                                              "$T/repo/.git/hooks (ro)",
                                              "$T/repo/.git/config (ro)",
                                              "$T/repo/.git/config.worktree (ro)",
                                          }));
}

/// A repository at `super` with the repository `library` as its submodule at `path`.
void add_submodule(const fs::path& super, const fs::path& library, const std::string& path) {
  // Git by default refuses to clone a submodule from a local path. Passing the permission with -c
  // allows it for this one command and leaves nothing in the configuration under test.
  git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), path});
  // Without the commit, a clone of this repository would not contain the submodule, and nested
  // submodules could not be built from it.
  git(super, {"commit", "-q", "-m", "add " + path});
}

TEST_F(GitMetadataMountsTest, RedirectingFilesNothingExplainsStopTheRunAndStayForTheUser) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work)> plant;
    std::string path;  ///< below the workspace
    std::string problem;
  };
  const fs::path library = root_ / "library";
  make_repository(library);
  // {} takes the path of the configuration file. The text is a variable, so it goes through
  // fmt::runtime instead of being checked at compile time.
  const std::string not_enabled =
      " adds configuration that git reads only where the repository enables it, and {} does not set "
      "extensions.worktreeConfig";
  const std::vector<Case> cases = {
      {"commondir in the repository's own git directory, naming nothing",
       [this](const fs::path& work) { write_text(work / ".git/commondir", (root_ / "planted").string() + "\n"); },
       ".git/commondir",
       " would make git take its hooks and configuration from another directory, and a repository's own git "
       "directory never has one"},
      {"commondir in the repository's own git directory, naming a copy with other configuration",
       [](const fs::path& work) {
         // A full copy gives git a common directory it accepts. The assertion at the end of this
         // step confirms that git was really redirected, so the case does not pass merely because
         // the repository is broken.
         fs::copy(work / ".git", work / "planted-common", fs::copy_options::recursive);
         write_text(work / "planted-common/config", "[core]\n\tfsmonitor = true\n");
         write_text(work / ".git/commondir", (work / "planted-common").string() + "\n");
         ASSERT_EQ(query_git_repository(work).common_dir, work / "planted-common");
       },
       ".git/commondir",
       " would make git take its hooks and configuration from another directory, and a repository's own git "
       "directory never has one"},
      {"config.worktree where extensions.worktreeConfig is not set",
       [](const fs::path& work) { write_text(work / ".git/config.worktree", "[core]\n\tfsmonitor = true\n"); },
       ".git/config.worktree", fmt::format(fmt::runtime(not_enabled), "$W/.git/config")},
      {"config.worktree where extensions.worktreeConfig is false",
       [](const fs::path& work) {
         // An explicit "false" has to count like no setting at all, so it is not enough to see
         // that the key is present.
         git(work, {"config", "extensions.worktreeConfig", "false"});
         write_text(work / ".git/config.worktree", "[core]\n\tfsmonitor = true\n");
       },
       ".git/config.worktree", fmt::format(fmt::runtime(not_enabled), "$W/.git/config")},
      {"commondir in a submodule's git directory",
       [&](const fs::path& work) {
         add_submodule(work, library, "library");
         // Taken from .git/modules/library, "../.." is the .git of the repository above. Even a
         // commondir that names a real git directory nearby is refused.
         write_text(work / ".git/modules/library/commondir", "../..\n");
       },
       ".git/modules/library/commondir",
       " would make git take its hooks and configuration from another directory, and a repository's own git "
       "directory never has one"},
      {"config.worktree in a submodule's git directory",
       [&](const fs::path& work) {
         add_submodule(work, library, "library");
         // The file is empty and still refused: what counts is that it is there while the
         // submodule does not enable it, not what it says now.
         write_text(work / ".git/modules/library/config.worktree", "");
       },
       ".git/modules/library/config.worktree",
       fmt::format(fmt::runtime(not_enabled), "$W/.git/modules/library/config")},
      {"a linked worktree's commondir naming another directory",
       [this](const fs::path& work) {
         // A linked worktree has a commondir by right, so here its content decides: it must name
         // the common git directory of its repository. Git names the worktree's directory after
         // the last part of its path, hence "redirected-feature".
         const fs::path feature = root_ / "redirected-feature";
         git(work, {"worktree", "add", "-q", feature.string()});
         fs::create_directories(root_ / "planted");
         write_text(work / ".git/worktrees" / feature.filename() / "commondir", (root_ / "planted").string() + "\n");
       },
       ".git/worktrees/redirected-feature/commondir",
       " names " + (root_ / "planted").string() + " instead of the common git directory $W/.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path work = root_ / c.description;
    make_repository(work);
    c.plant(work);
    // Kept so that it can be compared after the refusal: the file is for the user to look at and
    // must not be changed or removed.
    const std::string planted = read_text(work / c.path);
    // Only the workspace mount is passed, so that no mount is worked out from the git directory a
    // planted commondir names.
    auto protection = protect_in(work, {GitMount{work, work.string(), MountMode::rw, "workspace"}});
    ASSERT_FALSE(protection.has_value());
    std::string problem = c.problem;
    // The cases are built before their repository paths are known, so $W stands for the path until
    // here. Searching from the start again comes to an end because the path put in contains no
    // "$W" itself.
    for (std::size_t at = problem.find("$W"); at != std::string::npos; at = problem.find("$W")) {
      problem.replace(at, 2, work.string());
    }
    EXPECT_EQ(protection.error().display(),
              (work / c.path).string() + problem + "; kiv leaves it for you to look at: remove it, then run kiv again");
    EXPECT_EQ(read_text(work / c.path), planted);
  }
}

TEST_F(GitMetadataMountsTest, AConfigWorktreeIsReadOnlyWhereTheRepositoryEnablesItAndRefusedElsewhere) {
  struct Case {
    const char* description;
    std::optional<std::string> setting;  ///< extensions.worktreeConfig, unset when nothing
    bool protected_read_only;
  };
  // Git takes "yes" for true just as it does "true", so the setting has to be read as a git
  // boolean and not compared as text.
  const std::vector<Case> cases = {
      {"enabled", "true", true},
      {"enabled as yes", "yes", true},
      {"unset", std::nullopt, false},
      {"disabled", "false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path work = root_ / c.description;
    make_repository(work);
    if (c.setting) git(work, {"config", "extensions.worktreeConfig", *c.setting});
    write_text(work / ".git/config.worktree", "[user]\n\tname = Worktree\n");
    auto protection = protect(work);
    ASSERT_EQ(protection.has_value(), c.protected_read_only);
    if (!protection) continue;
    // The last mount is the worktree configuration, after the repository's hooks and config.
    EXPECT_EQ(describe(protection->mounts).back(), "$T/" + std::string(c.description) + "/.git/config.worktree (ro)");
    // Nothing to watch for where the file is the user's.
    EXPECT_EQ(protection->watch->directories.front().absent, std::vector<std::string>{"commondir"});
  }
}

TEST_F(GitMetadataMountsTest, ExistingSubmodulesNestedOnesTooGetMountPointsOfTheirOwnAndReadOnlyHooksAndConfig) {
  make_repository(root_ / "inner");
  make_repository(root_ / "library");
  // `library` needs its own submodule, committed, before `super` clones it; otherwise the
  // recursive update below would find no nested one.
  add_submodule(root_ / "library", root_ / "inner", "inner");
  make_repository(root_ / "super");
  add_submodule(root_ / "super", root_ / "library", "deps/library");
  // Adding a submodule does not fetch the submodules inside it. The recursive update does, and so
  // creates modules/deps/library/modules/inner.
  git(root_ / "super", {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"});
  auto protection = protect(root_ / "super");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // `deps` is no git directory, only a step in the submodule's name, so it is read-only like
  // `modules`. The git directories themselves are writable, because git has to work in them. The
  // innermost one gets a `modules` of its own too, so that nothing can be added below it.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/super/.git (rw)",
                                              "$T/super/.git/modules (ro)",
                                              "$T/super/.git/modules/deps (ro)",
                                              "$T/super/.git/modules/deps/library (rw)",
                                              "$T/super/.git/modules/deps/library/modules (ro)",
                                              "$T/super/.git/modules/deps/library/modules/inner (rw)",
                                              "$T/super/.git/modules/deps/library/modules/inner/modules (ro)",
                                              "$T/super/.git/hooks (ro)",
                                              "$T/super/.git/config (ro)",
                                              "$T/super/.git/modules/deps/library/hooks (ro)",
                                              "$T/super/.git/modules/deps/library/config (ro)",
                                              "$T/super/.git/modules/deps/library/modules/inner/hooks (ro)",
                                              "$T/super/.git/modules/deps/library/modules/inner/config (ro)",
                                          }));
  std::vector<std::string> watched;
  for (const GitMetadataWatch::Directory& directory : protection->watch->directories) {
    EXPECT_TRUE(directory.fd.valid());
    // Neither name existed when the mounts were planned, so there was nothing to mount. The watch
    // keeps both names and can tell after the run that such a file was added.
    EXPECT_EQ(directory.absent, (std::vector<std::string>{"commondir", "config.worktree"}));
    watched.push_back(directory.path.lexically_relative(root_).string());
  }
  // Only real git directories are watched. `modules` and `modules/deps` are read-only, so nothing
  // can appear in them.
  EXPECT_EQ(watched, (std::vector<std::string>{"super/.git", "super/.git/modules/deps/library",
                                               "super/.git/modules/deps/library/modules/inner"}));
  EXPECT_EQ(protection->watch->common, root_ / "super/.git");
}

TEST_F(GitMetadataMountsTest, DotGitFilesTheWalkFoundAreReadOnlyOnMountPointsAndSoIsEachLinkedWorktreesGitdir) {
  make_repository(root_ / "inner");
  make_repository(root_ / "library");
  add_submodule(root_ / "library", root_ / "inner", "inner");
  make_repository(root_ / "super");
  add_submodule(root_ / "super", root_ / "library", "deps/library");
  git(root_ / "super", {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"});
  // This worktree lies inside the workspace, so both its .git file and its git directory below
  // super/.git/worktrees are within reach of the sandbox.
  git(root_ / "super", {"worktree", "add", "-q", (root_ / "super/nested").string()});
  CanonicalPaths paths;
  // The fourth argument lists git directories a walk found, here none, and the fifth the ".git"
  // files it found: those of two submodules and of one linked worktree.
  auto protection = protect_git_metadata(
      query_git_repository(root_ / "super"), areas(root_ / "super"), paths, {},
      {root_ / "super/deps/library/.git", root_ / "super/deps/library/inner/.git", root_ / "super/nested/.git"});
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // Each directory above a ".git" file becomes a writable mount point. Otherwise `deps` or
  // `deps/library` could be renamed, which would take the read-only file away and leave its path
  // free for another. All of them come before the files they hold.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/super/.git (rw)",
                                              "$T/super/.git/modules (ro)",
                                              "$T/super/.git/worktrees (rw)",
                                              "$T/super/.git/worktrees/nested (rw)",
                                              "$T/super/.git/modules/deps (ro)",
                                              "$T/super/.git/modules/deps/library (rw)",
                                              "$T/super/.git/modules/deps/library/modules (ro)",
                                              "$T/super/.git/modules/deps/library/modules/inner (rw)",
                                              "$T/super/.git/modules/deps/library/modules/inner/modules (ro)",
                                              "$T/super/deps (rw)",
                                              "$T/super/deps/library (rw)",
                                              "$T/super/deps/library/inner (rw)",
                                              "$T/super/nested (rw)",
                                              "$T/super/.git/hooks (ro)",
                                              "$T/super/.git/config (ro)",
                                              "$T/super/.git/worktrees/nested/commondir (ro)",
                                              "$T/super/.git/worktrees/nested/gitdir (ro)",
                                              "$T/super/.git/modules/deps/library/hooks (ro)",
                                              "$T/super/.git/modules/deps/library/config (ro)",
                                              "$T/super/.git/modules/deps/library/modules/inner/hooks (ro)",
                                              "$T/super/.git/modules/deps/library/modules/inner/config (ro)",
                                              "$T/super/deps/library/.git (ro)",
                                              "$T/super/deps/library/inner/.git (ro)",
                                              "$T/super/nested/.git (ro)",
                                          }));
}

TEST_F(GitMetadataMountsTest, AFoundDotGitFileThatIsALinkOrNotAFileByNowOrBehindALinkStopsTheRunAndOneGoneIsLeft) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work)> change;
    std::string path;  ///< below the workspace; none: the run goes on without a mount there
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a link by now",
       [](const fs::path& work) {
         fs::remove(work / "sub/.git");
         // Seen from `sub`, ../.git is the repository's own git directory. The link leads to
         // something valid and is refused for being a link.
         fs::create_symlink("../.git", work / "sub/.git");
       },
       "sub/.git", "it is a symbolic link"},
      {"a directory by now",
       [](const fs::path& work) {
         fs::remove(work / "sub/.git");
         // A directory here could become a repository of its own, while a mount was planned for a
         // file.
         fs::create_directory(work / "sub/.git");
       },
       "sub/.git", "it is not a regular file"},
      {"a link on the way",
       [](const fs::path& work) {
         // The ".git" file itself is unchanged and can be reached through the link. The error
         // names `sub`, the part of the path that could be pointed elsewhere.
         fs::rename(work / "sub", work / "real");
         fs::create_directory_symlink(work / "real", work / "sub");
       },
       "sub", "it is a symbolic link"},
      {"gone", [](const fs::path& work) { fs::remove(work / "sub/.git"); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path work = root_ / c.description;
    make_repository(work);
    write_text(work / "sub/.git", "gitdir: ../.git/modules/sub\n");
    // The change comes after the file is written but before protection, as if the workspace had
    // changed since the walk found the file.
    c.change(work);
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work), areas(work), paths, {}, {work / "sub/.git"});
    if (c.path.empty()) {
      ASSERT_TRUE(protection.has_value()) << protection.error().display();
      // Only the case "gone" gets here, hence the fixed name. The repository's own configuration
      // is the last mount, so the missing file got none and was not created.
      EXPECT_EQ(describe(protection->mounts).back(), "$T/gone/.git/config (ro)");
      continue;
    }
    ASSERT_FALSE(protection.has_value());
    EXPECT_EQ(protection.error().display(),
              "cannot protect " + (work / c.path).string() + " from the sandbox: " + c.problem +
                  " (git's hooks and configuration are mounted read-only, never through a link where the sandbox "
                  "can write)");
  }

  // Each costs mounts: past the bound, none is made.
  make_repository(root_ / "many");
  std::vector<fs::path> files;
  // 0 to 512 inclusive makes 513 paths, one over the limit. None of them exists, and a missing
  // file is otherwise left out, so the count has to be checked before the files are looked at.
  for (int n = 0; n <= 512; ++n) files.push_back(root_ / "many" / std::to_string(n) / ".git");
  CanonicalPaths paths;
  auto protection = protect_git_metadata(query_git_repository(root_ / "many"), areas(root_ / "many"), paths, {}, files);
  ASSERT_FALSE(protection.has_value());
  EXPECT_EQ(protection.error().display(),
            "cannot protect " + (root_ / "many").string() +
                " from the sandbox: it holds more than 512 \".git\" files, more than kiv gives mounts of their own, "
                "and kiv cannot protect what it does not mount (git's hooks and configuration are mounted read-only, "
                "never through a link where the sandbox can write)");
}

TEST_F(GitMetadataMountsTest, AWorktreesMissingGitdirIsWatchedForAndALinkThereStopsTheRun) {
  make_repository(root_ / "main");
  git(root_ / "main", {"worktree", "add", "-q", (root_ / "feature").string()});
  const fs::path gitdir = root_ / "main/.git/worktrees/feature/gitdir";
  // Moved and not deleted, so that the link made further down has a real file to lead to.
  fs::rename(gitdir, root_ / "gitdir");
  auto protection = protect(root_ / "main");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  EXPECT_EQ(describe(protection->mounts).back(), "$T/main/.git/worktrees/feature/commondir (ro)");
  // A linked worktree has its commondir by right and it is mounted, so it is not among the names
  // to watch for. The missing gitdir takes its place in the list.
  EXPECT_EQ(protection->watch->directories.back().absent, (std::vector<std::string>{"gitdir", "config.worktree"}));

  // The path that could be missing a moment ago may not be a link: mounting through it would
  // protect whatever it leads to and leave the link itself open to change.
  fs::create_symlink(root_ / "gitdir", gitdir);
  protection = protect(root_ / "main");
  ASSERT_FALSE(protection.has_value());
  EXPECT_EQ(protection.error().display(),
            "cannot protect " + gitdir.string() +
                " from the sandbox: it is a symbolic link (git's hooks and configuration are mounted read-only, never "
                "through a link where the sandbox can write)");
}

TEST_F(GitMetadataMountsTest, TheOtherLinkedWorktreesOfTheWorkspaceKeepTheirCommondirReadOnly) {
  make_repository(root_ / "main");
  git(root_ / "main", {"worktree", "add", "-q", (root_ / "feature").string()});
  auto protection = protect(root_ / "main");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // From the main checkout, the worktree's git directory lies inside the writable .git, so
  // `worktrees/feature` is pinned as well. Without that, it could be renamed and its read-only
  // files would go with it.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/main/.git (rw)",
                                              "$T/main/.git/modules (ro)",
                                              "$T/main/.git/worktrees (rw)",
                                              "$T/main/.git/worktrees/feature (rw)",
                                              "$T/main/.git/hooks (ro)",
                                              "$T/main/.git/config (ro)",
                                              "$T/main/.git/worktrees/feature/commondir (ro)",
                                              "$T/main/.git/worktrees/feature/gitdir (ro)",
                                          }));
  // gitdir exists and is mounted this time, so one name is left to watch for.
  EXPECT_EQ(protection->watch->directories.back().absent, std::vector<std::string>{"config.worktree"});
}

TEST_F(GitMetadataMountsTest, AfterTheRunARedirectingFileTheSandboxAddedIsRemovedAndNamed) {
  make_repository(root_ / "work");
  write_text(root_ / "planted/config", "[core]\n\thooksPath = /tmp\n");
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // Nothing has been added yet, so the look finds nothing. It can be repeated: the next call
  // reports what appears after this one.
  EXPECT_TRUE(protection->watch->after_run().empty());

  // What the sandbox could still write: "commondir" in the git directory, here a link.
  fs::create_symlink(root_ / "planted", root_ / "work/.git/commondir");
  // The repository does not set extensions.worktreeConfig, so git would not read this file yet. It
  // is removed all the same, since a later change of that setting would bring it into effect.
  write_text(root_ / "work/.git/config.worktree", "[core]\n\tfsmonitor = true\n");
  Warnings warnings = protection->watch->after_run();
  const std::string tail = ", which would make git take its hooks or configuration from elsewhere; kiv removed it";
  // One warning for each file, in the order in which the watch lists the missing names: commondir,
  // then config.worktree.
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{
                                "warning: the sandbox created " + (root_ / "work/.git/commondir").string() + tail,
                                "warning: the sandbox created " + (root_ / "work/.git/config.worktree").string() + tail,
                            }));
  // symlink_status looks at the entry itself. A plain exists() follows a link, and would report
  // nothing for one whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.git/commondir")));
  EXPECT_FALSE(fs::exists(root_ / "work/.git/config.worktree"));
  // Only the link is removed; the file it led to keeps its text.
  EXPECT_EQ(read_text(root_ / "planted/config"), "[core]\n\thooksPath = /tmp\n");
}

TEST_F(GitMetadataMountsTest, GitDirectoriesTheWalkFoundAreProtectedAsTheRepositorysOwnAndWhatKivSetAsideStaysAside) {
  make_repository(root_ / "work");
  make_repository(root_ / "work/vendor/clone");
  make_repository(root_ / "work/old");
  // Set aside by earlier runs: its configuration and hooks renamed, by a version that did not
  // number the names and by one that did; a link at such a name is not mounted.
  fs::rename(root_ / "work/old/.git/config", root_ / "work/old/.git/config.kiv-quarantined");
  // A second set-aside file with a number, next to the one without, so both forms of the name have
  // to be recognised.
  write_text(root_ / "work/old/.git/config.kiv-quarantined-2", "[core]\n\tfsmonitor = true\n");
  write_text(root_ / "work/old/.git/commondir.kiv-quarantined-1", "../elsewhere\n");
  fs::create_symlink(root_ / "planted", root_ / "work/old/.git/config.kiv-quarantined-3");
  fs::rename(root_ / "work/old/.git/hooks", root_ / "work/old/.git/hooks.kiv-quarantined-1");
  CanonicalPaths paths;
  auto protection =
      protect_git_metadata(query_git_repository(root_ / "work"), areas(root_ / "work"), paths,
                           {root_ / "work/.git", root_ / "work/vendor/clone/.git", root_ / "work/old/.git"});
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // What was set aside stays read-only as well, so the sandbox can neither edit it nor rename it
  // back into use. These files follow the directory's hooks and config, sorted by name.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git (rw)",
                                              "$T/work/.git/modules (ro)",
                                              "$T/work/vendor (rw)",
                                              "$T/work/vendor/clone (rw)",
                                              "$T/work/vendor/clone/.git (rw)",
                                              "$T/work/vendor/clone/.git/modules (ro)",
                                              "$T/work/old (rw)",
                                              "$T/work/old/.git (rw)",
                                              "$T/work/old/.git/modules (ro)",
                                              "$T/work/.git/hooks (ro)",
                                              "$T/work/.git/config (ro)",
                                              "$T/work/vendor/clone/.git/hooks (ro)",
                                              "$T/work/vendor/clone/.git/config (ro)",
                                              "$T/work/old/.git/hooks (ro)",
                                              "$T/work/old/.git/config (ro)",
                                              "$T/work/old/.git/commondir.kiv-quarantined-1 (ro)",
                                              "$T/work/old/.git/config.kiv-quarantined (ro)",
                                              "$T/work/old/.git/config.kiv-quarantined-2 (ro)",
                                              "$T/work/old/.git/hooks.kiv-quarantined-1 (ro)",
                                          }));
  // Empty, made by kiv: nothing comes back where the sandbox could write it.
  EXPECT_EQ(read_text(root_ / "work/old/.git/config"), "");
  // The old hooks stay under their quarantine name; the directory made in their place has none in
  // it.
  EXPECT_TRUE(fs::is_empty(root_ / "work/old/.git/hooks"));
  // work/.git is both the repository's own and one of those found, and must be handled once: three
  // directories are watched, not four.
  ASSERT_EQ(protection->watch->directories.size(), 3U);
  EXPECT_EQ(protection->watch->common, root_ / "work/.git");
  std::vector<std::string> repositories;
  for (const ProtectedRepository& repository : protection->repositories) {
    std::string line = repository.directory.lexically_relative(root_).string() + " runs hooks in";
    // The work trees say where a repository's hooks would run. Each of the three has one, the
    // directory that holds its .git.
    for (const fs::path& tree : repository.work_trees) line += " " + tree.lexically_relative(root_).string();
    repositories.push_back(line);
  }
  EXPECT_EQ(repositories, (std::vector<std::string>{"work/.git runs hooks in work",
                                                    "work/vendor/clone/.git runs hooks in work/vendor/clone",
                                                    "work/old/.git runs hooks in work/old"}));
}

TEST_F(GitMetadataMountsTest, WhatTheWalkFoundPastThosePinnedGetsNoMountPointsAndNoModulesMade) {
  make_repository(root_ / "inner");
  make_repository(root_ / "work");
  add_submodule(root_ / "work", root_ / "inner", "deps/inner");
  make_repository(root_ / "work/vendor/clone");
  CanonicalPaths paths;
  // With 0 as the last argument, none of what the walk found gets mount points of its own. The
  // repository's own directories and its submodules do not count against that number.
  auto protection = protect_git_metadata(query_git_repository(root_ / "work"), areas(root_ / "work"), paths,
                                         {root_ / "work/.git", root_ / "work/vendor/clone/.git"},
                                         {root_ / "work/deps/inner/.git"}, 0);
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // The workspace's own repository and the submodules kept in it as ever; the clone the walk
  // found, and the submodule's ".git" file, only where the host's git reads them.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git (rw)",
                                              "$T/work/.git/modules (ro)",
                                              "$T/work/.git/modules/deps (ro)",
                                              "$T/work/.git/modules/deps/inner (rw)",
                                              "$T/work/.git/modules/deps/inner/modules (ro)",
                                              "$T/work/.git/hooks (ro)",
                                              "$T/work/.git/config (ro)",
                                              "$T/work/.git/modules/deps/inner/hooks (ro)",
                                              "$T/work/.git/modules/deps/inner/config (ro)",
                                              "$T/work/vendor/clone/.git/hooks (ro)",
                                              "$T/work/vendor/clone/.git/config (ro)",
                                              "$T/work/deps/inner/.git (ro)",
                                          }));
  // kiv makes a missing `modules` only where it also pins the git directory, so the user's clone
  // is left without a new directory.
  EXPECT_FALSE(fs::exists(root_ / "work/vendor/clone/.git/modules"));
  EXPECT_EQ(protection->watch->directories.size(), 3U);
  // What was not pinned is named here, so that a caller can tell less protection from full
  // protection. Git directories come first, then the ".git" files.
  EXPECT_EQ(protection->partly_protected,
            (std::vector<fs::path>{root_ / "work/vendor/clone/.git", root_ / "work/deps/inner/.git"}));
  // Each mount says which found one it protects, for the plan to weigh them.
  const MountCharge own{};
  // Finds are numbered from 0, git directories first and then ".git" files: work/.git is 0, the
  // clone 1, deps/inner/.git 2. The first nine mounts belong to the repository and its submodule,
  // then two go to the clone and one to the file. `false` means the mount is not there merely to
  // pin something.
  EXPECT_EQ(protection->charges, (std::vector<MountCharge>{own, own, own, own, own, own, own, own, own,
                                                           {1, false}, {1, false}, {2, false}}));
  // The same numbering for the watched directories: work/.git and the submodule's count as the
  // repository's own, and the third is the clone, number 1.
  EXPECT_EQ(protection->directory_owners, (std::vector<std::size_t>{MountCharge::OWN, MountCharge::OWN, 1}));
}

TEST_F(GitMetadataMountsTest, AGitDirectoryFoundByWhatItIsIsProtectedAsADotGitIsAndALinkedWorktreesWithItsRepository) {
  make_repository(root_ / "work");
  // A bare repository with a linked worktree in the workspace, and a separate git directory,
  // each found under a name other than ".git"; the worktree's first, as its ".git" file named it.
  git(root_, {"clone", "-q", "--bare", (root_ / "work").string(), (root_ / "work/bare.git").string()});
  git(root_ / "work/bare.git", {"worktree", "add", "-q", "--detach", (root_ / "work/tree").string()});
  fs::create_directories(root_ / "work/.stash");
  // The work tree `sep` gets a .git file, but only the git directory is handed to the call below.
  git(root_, {"init", "-q", "--separate-git-dir", (root_ / "work/.stash/sep.git").string(),
              (root_ / "work/sep").string()});
  CanonicalPaths paths;
  // The worktree's git directory is given before bare.git, the repository it belongs to.
  // Protecting it brings in the whole repository, which must not be protected a second time when
  // its own entry is reached.
  auto protection = protect_git_metadata(
      query_git_repository(root_ / "work"), areas(root_ / "work"), paths,
      {root_ / "work/bare.git/worktrees/tree", root_ / "work/bare.git", root_ / "work/.stash/sep.git"});
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // bare.git is pinned before its `worktrees`, although the worktree was named first: a parent has
  // to be mounted before what lies in it, or it would cover the mount below. `.stash` is pinned
  // too, since renaming it would move sep.git.
  EXPECT_EQ(describe(protection->mounts), (std::vector<std::string>{
                                              "$T/work/.git (rw)",
                                              "$T/work/.git/modules (ro)",
                                              "$T/work/bare.git (rw)",
                                              "$T/work/bare.git/modules (ro)",
                                              "$T/work/bare.git/worktrees (rw)",
                                              "$T/work/bare.git/worktrees/tree (rw)",
                                              "$T/work/.stash (rw)",
                                              "$T/work/.stash/sep.git (rw)",
                                              "$T/work/.stash/sep.git/modules (ro)",
                                              "$T/work/.git/hooks (ro)",
                                              "$T/work/.git/config (ro)",
                                              "$T/work/bare.git/hooks (ro)",
                                              "$T/work/bare.git/config (ro)",
                                              "$T/work/bare.git/worktrees/tree/commondir (ro)",
                                              "$T/work/bare.git/worktrees/tree/gitdir (ro)",
                                              "$T/work/.stash/sep.git/hooks (ro)",
                                              "$T/work/.stash/sep.git/config (ro)",
                                          }));
  EXPECT_TRUE(protection->partly_protected.empty());
  // The bare repository came with the worktree found first; its mount points are there only
  // because they are pinned.
  const MountCharge own{};
  // The finds are the worktree's directory 0, bare.git 1 and sep.git 2. What bare.git needs is
  // charged to 0, which brought it in, so 1 does not appear. Four pinned directories go to 0 and
  // three to 2, `.stash` among them. With `false` follow hooks, config, commondir and gitdir for
  // 0, and hooks and config for 2.
  EXPECT_EQ(protection->charges, (std::vector<MountCharge>{own, own, {0, true}, {0, true}, {0, true}, {0, true},
                                                           {2, true}, {2, true}, {2, true}, own, own, {0, false},
                                                           {0, false}, {0, false}, {0, false}, {2, false},
                                                           {2, false}}));
}

TEST_F(GitMetadataMountsTest, HooksAndFilesTheConfigurationNamesInsideAWritableMountBecomeReadOnly) {
  struct Case {
    std::string name;
    std::string config;                                      ///< appended to the workspace repository's
    std::vector<std::pair<std::string, std::string>> files;  ///< below the workspace
    std::vector<std::string> expected;                       ///< the mounts added
  };
  // Git takes a relative hooksPath from the work tree, but a relative include path from the file
  // that names it. So ../.gitconfig in work/.git/config means work/.gitconfig, and conf/more in
  // that file means work/conf/more.
  const std::vector<Case> cases = {
      {"a hooks path of a hook manager, created when missing",
       "[core]\n\thooksPath = .husky\n",
       {},
       {"$T/work/.husky (ro)"}},
      {"an include beside the work tree, and what it includes in turn",
       "[include]\n\tpath = ../.gitconfig\n",
       {{".gitconfig", "[include]\n\tpath = conf/more\n[core]\n\thooksPath = tools/hooks\n"}},
       {"$T/work/conf (rw)", "$T/work/tools (rw)", "$T/work/.gitconfig (ro)", "$T/work/conf/more (ro)",
        "$T/work/tools/hooks (ro)"}},
      {"a conditional include, whatever its condition, and one outside every writable mount",
       "[includeIf \"onbranch:nothing\"]\n\tpath = ../.gitconfig-branch\n[include]\n\tpath = ../../elsewhere\n",
       {},
       {"$T/work/.gitconfig-branch (ro)"}},
      {"a hooks path that is read-only already", "[core]\n\thooksPath = .git/hooks\n", {}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The cases share one directory, so it is removed first; a .gitconfig left from the case
    // before would change the next one's mounts.
    fs::remove_all(root_ / "work");
    make_repository(root_ / "work");
    fs::path config_file = root_ / "work/.git/config";
    std::string config = read_text(config_file);
    // The settings are appended, so what git init wrote still makes this a valid repository.
    write_text(config_file, config + test.config);
    for (const auto& [name, text] : test.files) {
      write_text(root_ / "work" / name, text);
    }
    auto protection = protect(root_ / "work");
    ASSERT_TRUE(protection.has_value()) << protection.error().display();
    std::vector<GitMount> mounts = areas(root_ / "work");
    // The metadata mounts join the workspace mount before the targets are worked out. A hooks path
    // of .git/hooks then lies in a read-only mount already and adds nothing, and ../../elsewhere
    // leaves `work` altogether and needs no mount.
    mounts.insert(mounts.end(), protection->mounts.begin(), protection->mounts.end());
    CanonicalPaths paths;
    auto targets = protect_git_config_targets(*protection, mounts, std::nullopt, paths, false);
    ASSERT_TRUE(targets.has_value()) << targets.error().display();
    // Directories on the way, such as `conf` and `tools`, are pinned writable before the targets
    // in them become read-only. Targets that did not exist are on the list too, so the sandbox
    // cannot be the one to create them.
    EXPECT_EQ(describe(*targets), test.expected);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "work/.git/hooks"));
}

TEST_F(GitMetadataMountsTest, ALinkOfTheWorkspaceOnTheWayToWhatTheConfigurationNamesStopsTheRun) {
  make_repository(root_ / "work");
  write_text(root_ / "elsewhere/hooks/pre-commit", "#!/bin/sh\n");
  // The link leads to a directory with a real hook in it, so the configured path resolves. It is
  // refused because `tools` itself lies in the writable workspace.
  fs::create_symlink(root_ / "elsewhere", root_ / "work/tools");
  write_text(root_ / "work/.git/config", read_text(root_ / "work/.git/config") + "[core]\n\thooksPath = tools/hooks\n");
  // This step succeeds: the link is no part of the git directory and matters only once the paths
  // named in the configuration are followed.
  auto protection = protect(root_ / "work");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  std::vector<GitMount> mounts = areas(root_ / "work");
  mounts.insert(mounts.end(), protection->mounts.begin(), protection->mounts.end());
  CanonicalPaths paths;
  auto targets = protect_git_config_targets(*protection, mounts, std::nullopt, paths, false);
  ASSERT_FALSE(targets.has_value());
  // The error names the link `tools` and not the hooks directory behind it, since the link is what
  // the user has to change.
  EXPECT_EQ(targets.error().display(),
            "cannot protect " + (root_ / "work/tools").string() +
                " from the sandbox: it is a symbolic link on the way to what the git configuration names, and the "
                "sandbox could point it elsewhere (git's hooks and configuration are mounted read-only, never "
                "through a link where the sandbox can write)");
}

TEST_F(GitMetadataMountsTest, OutsideARepositoryNothingIsMountedOrWatched) {
  fs::create_directories(root_ / "plain");
  auto protection = protect(root_ / "plain");
  ASSERT_TRUE(protection.has_value()) << protection.error().display();
  // No repository is an ordinary outcome, not an error. The watch is still a real object, so
  // after_run can be called without first checking whether there was anything to protect.
  EXPECT_TRUE(protection->mounts.empty());
  EXPECT_TRUE(protection->watch->directories.empty());
  EXPECT_FALSE(protection->watch->common.has_value());
  EXPECT_TRUE(protection->watch->after_run().empty());
}

}  // namespace
}  // namespace kiv
