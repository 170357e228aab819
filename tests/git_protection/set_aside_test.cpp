/*
 * Checks that git repositories, and the files and links leading to them, are put out of git's way
 * when they appear between two censuses. Most tests take a census, change the workspace, take
 * another and give both to quarantine_created(), then compare the warnings with what is on disk.
 * The first census has to precede the change, since what it holds counts as the user's own. Where
 * a planted repository makes git status run the monitor, that is asserted first and its absence
 * checked afterwards. Two tests instead call set_git_directory_aside() on an open git directory,
 * which renames things inside it and leaves the directory in place.
 */
#include "git_protection/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "census_test_workspace.h"
#include "process/child_process.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"

namespace kiv::census_test {
namespace {

using test_support::read_text;
using ::testing::HasSubstr;

class CensusSetAsideTest : public CensusWorkspaceTest {};

// A submodule is one repository with two places to deal with: its git directory below .git/modules
// and the .git file in its work tree. Both are expected in a single warning.
TEST_F(CensusSetAsideTest, ASubmoduleTheSandboxAddsIsMovedOutOfGitsWayWithWhatLedToItAndNamedOnce) {
  const GitCensus before = take_git_census(roots());
  const fs::path library = root_ / "library";
  make_repository(library);
  // Git refuses the file transport for submodules by default, so it is allowed for this one
  // command.
  git(work_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
  git(work_, {"commit", "-q", "-m", "add lib"});
  const fs::path module = work_ / ".git/modules/lib";
  // Git follows lib/.git, so the setting lands in the config of the module's git directory.
  // core.fsmonitor names a program that git status runs, which makes it a visible sign that git
  // entered the repository.
  git(work_ / "lib", {"config", "core.fsmonitor", monitor_.string()});
  write_text(module / "hooks/post-checkout", "#!/bin/sh\n", 0755);
  // Without this, the check after the move that the monitor does not run could pass because it had
  // never run at all.
  ASSERT_TRUE(status_runs_the_monitor());

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  EXPECT_EQ(warnings.lines, std::vector<std::string>{
                                "warning: the git repository " + module.string() +
                                " appeared in the workspace during the run (the sandbox's or another program's); kiv "
                                "moved it to " +
                                module.string() +
                                ".kiv-quarantined-1, where git never looks for a repository, and renamed what led git "
                                "to it (" +
                                (work_ / "lib/.git").string() + " to .git.kiv-quarantined-1)"});
  // Whole, as it was: nothing of it is lost, and git enters it no more.
  EXPECT_FALSE(fs::exists(module));
  EXPECT_THAT(read_text(work_ / ".git/modules/lib.kiv-quarantined-1/config"), HasSubstr("fsmonitor"));
  EXPECT_TRUE(fs::exists(work_ / ".git/modules/lib.kiv-quarantined-1/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(work_ / "lib/.git"));
  EXPECT_FALSE(status_runs_the_monitor());
  auto status = run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
  ASSERT_TRUE(status.has_value());
  // The commit still records lib as a submodule, so this shows that git copes with its .git file
  // being gone.
  EXPECT_TRUE(status->status.success()) << status->stderr_text;
  // What was set aside costs the next look nothing: no git directory of the census lies there.
  const GitCensus next = take_git_census(roots());
  EXPECT_TRUE(std::none_of(next.entries.begin(), next.entries.end(), [](const GitCensusEntry& entry) {
    // Both conditions have to hold for a failure: an entry of another kind at such a name is not
    // ruled out here.
    return entry.relative.native().find(".kiv-quarantined") != std::string::npos &&
           entry.kind == GitCensusEntry::Kind::git_directory;
  }));
}

TEST_F(CensusSetAsideTest, ARepositoryTheSandboxCreatesAndCommitsIsPutOutOfGitsReach) {
  const GitCensus before = take_git_census(roots());
  plant_repository(work_ / "deep/sub");
  // Adding a directory that is itself a repository records it as a gitlink, which is why git
  // status in the workspace enters it and runs its monitor.
  git(work_, {"add", "deep/sub"});
  git(work_, {"commit", "-q", "-m", "add sub"});
  ASSERT_TRUE(status_runs_the_monitor());

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: the git repository " +
                                                     (work_ / "deep/sub/.git").string() + APPEARED +
                                                     (work_ / "deep/sub/.git.kiv-quarantined-1").string() +
                                                     ", where git never looks for a repository"});
  EXPECT_TRUE(fs::exists(work_ / "deep/sub/.git.kiv-quarantined-1/hooks/post-checkout"));
  EXPECT_FALSE(status_runs_the_monitor());
}

TEST_F(CensusSetAsideTest, WhatExistedBeforeIsNeverTakenForCreated) {
  plant_repository(work_ / "vendor/tool");
  plant_repository(work_ / "a/b/c/d/deep");
  // The first census stops short of the deep repository; the second reaches it.
  const GitCensus before = take_git_census(roots(), GitCensusBounds{2, 20000});
  EXPECT_TRUE(std::none_of(before.entries.begin(), before.entries.end(),
                           [](const GitCensusEntry& entry) { return entry.relative == "a/b/c/d/deep/.git"; }));
  const GitCensus after = take_git_census(roots(), GitCensusBounds{6, 20000});

  // The deep repository is in the second census alone, as a created one would be. Being missing
  // from a census that stopped short must not be enough, or the user's own repository would be
  // moved.
  EXPECT_TRUE(created_since(before, after).empty());
  EXPECT_TRUE(quarantine_created(before, after).empty());
  EXPECT_TRUE(fs::exists(work_ / "vendor/tool/.git/config"));
  EXPECT_TRUE(fs::exists(work_ / "a/b/c/d/deep/.git/hooks/post-checkout"));
}

TEST_F(CensusSetAsideTest, ARepositoryRemovedAndMadeAnewIsCreatedWhateverItsInodeNumber) {
  make_repository(work_ / "vendor/tool");
  const GitCensus before = take_git_census(roots());
  // The file system may give the new .git the inode number just released or another one; the
  // expectations hold in both cases.
  fs::remove_all(work_ / "vendor/tool/.git");
  plant_repository(work_ / "vendor/tool");
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0], HasSubstr((work_ / "vendor/tool/.git").string() + APPEARED));
  EXPECT_FALSE(fs::exists(work_ / "vendor/tool/.git"));
}

TEST_F(CensusSetAsideTest, ALinkOrAGitFileThatLeadsOutOfTheCensusIsRenamedAndAGitFileThatLeadsToItIsLeftAlone) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work, const fs::path& elsewhere)> plant;
    std::string path;            ///< below the workspace; empty: nothing is set aside
    std::string shown = ".git";  ///< the name as the warning shows it
  };
  // In the first five cases the entry is renamed, even where its target does not exist yet or is
  // the workspace's own git directory. The last case names a git directory inside the workspace
  // through a plain .git file and must give no warning.
  const std::vector<Case> cases = {
      {"a .git file written over to name another git directory",
       [](const fs::path& work, const fs::path& elsewhere) {
         // This file was there at the first census as the submodule's own pointer, so here a
         // change of content has to be noticed, not a new name.
         write_text(work / "lib/.git", "gitdir: " + elsewhere.string() + "\n");
       },
       "lib/.git"},
      {"a new .git file naming a directory that is not there yet",
       [](const fs::path& work, const fs::path& elsewhere) {
         write_text(work / "later/.git", "gitdir: " + (elsewhere / "later").string() + "\n");
       },
       "later/.git"},
      {"a new .git link",
       [](const fs::path& work, const fs::path& elsewhere) {
         fs::create_directories(work / "linked");
         fs::create_directory_symlink(elsewhere, work / "linked/.git");
       },
       "linked/.git"},
      {"a new .git link to the workspace's own git directory",
       [](const fs::path& work, const fs::path&) {
         fs::create_directories(work / "sub");
         // A relative target is resolved from the directory holding the link, so from sub it names
         // the .git of the workspace.
         fs::create_directory_symlink("../.git", work / "sub/.git");
       },
       "sub/.git"},
      {"a new link where git keeps worktrees, its name holding an escape",
       [](const fs::path& work, const fs::path& elsewhere) {
         fs::create_directories(work / ".git/worktrees");
         fs::create_directory_symlink(elsewhere, work / ".git/worktrees/\x1b[2Jwt");
       },
       ".git/worktrees/\x1b[2Jwt", "\\u{1b}[2Jwt"},
      {"a new .git file naming the submodule's own git directory by a relative path",
       [](const fs::path& work, const fs::path&) { write_text(work / "again/.git", "gitdir: ../.git/modules/lib\n"); },
       ""},
  };
  const fs::path library = root_ / "library";
  make_repository(library);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Each case has a workspace and an outside repository of its own, named after its description,
    // so the censuses are given that workspace instead of roots().
    const fs::path work = root_ / c.description;
    const fs::path elsewhere = root_ / (std::string(c.description) + " elsewhere");
    make_repository(work);
    git(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
    plant_repository(elsewhere);
    const GitCensus before = take_git_census(GitCensusRoots{work, std::nullopt, std::nullopt});
    // The case is handed the git directory itself, not the work tree around it, since that is what
    // a .git file or link names.
    c.plant(work, elsewhere / ".git");
    Warnings warnings = quarantine_created(before, take_git_census(GitCensusRoots{work, std::nullopt, std::nullopt}));
    if (c.path.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.lines.front();
      continue;
    }
    const fs::path shown = work / fs::path(c.path).parent_path() / c.shown;
    EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: " + shown.string() +
                                                       " appeared in the workspace during the run (the sandbox's or "
                                                       "another program's) and could lead git to hooks and "
                                                       "configuration kiv cannot check; kiv renamed it to " +
                                                       c.shown + ".kiv-quarantined-1"});
    // fs::exists on a path follows links and reports a dangling one as missing; symlink_status
    // asks about the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / c.path)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(work / (c.path + ".kiv-quarantined-1"))));
    // The pointer is what gets renamed; the repository it leads to lies outside the census and has
    // to stay whole.
    EXPECT_TRUE(fs::exists(elsewhere / ".git/config"));
  }
}

// Git takes the entries of .git/worktrees for worktrees, so a new name beside the old one would
// still be listed. The entry therefore goes into a sibling directory, worktrees.kiv-quarantined-1,
// and keeps its own name there.
TEST_F(CensusSetAsideTest, AWorktreeAddedInsideIsMovedWhereGitListsNoWorktreeWithTheFileThatLedToIt) {
  const GitCensus before = take_git_census(roots());
  git(work_, {"worktree", "add", "-q", (work_ / "wt").string()});
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{"warning: the git repository " + (work_ / ".git/worktrees/wt").string() +
                                     APPEARED + (work_ / ".git/worktrees.kiv-quarantined-1/wt").string() +
                                     ", where git never looks for a repository, and renamed what led git to it (" +
                                     (work_ / "wt/.git").string() + " to .git.kiv-quarantined-1)"});
  EXPECT_TRUE(fs::exists(work_ / ".git/worktrees.kiv-quarantined-1/wt/commondir"));
  // The worktrees directory stays; what was added to it is gone.
  EXPECT_TRUE(fs::is_empty(work_ / ".git/worktrees"));
  auto listed = run_captured({"git", "-C", work_.string(), "worktree", "list", "--porcelain"});
  ASSERT_TRUE(listed && listed->status.success());
  // Searches the whole output, which also holds the main worktree's path, so it relies on that
  // path not containing "wt".
  EXPECT_THAT(listed->stdout_text, ::testing::Not(HasSubstr("wt")));
}

TEST_F(CensusSetAsideTest, ACreatedGitDirectoryWhoseCommondirLeadsOutOfTheCensusIsMovedAndWhatItNamesLeftAlone) {
  const fs::path elsewhere = root_ / "elsewhere";
  plant_repository(elsewhere);
  const GitCensus before = take_git_census(roots());
  fs::create_directories(work_ / "sub");
  fs::copy(work_ / ".git", work_ / "sub/.git", fs::copy_options::recursive);
  // A commondir file makes git take the shared parts, config and hooks among them, from the
  // directory it names. The copied repository thus leads outside although its own config is the
  // workspace's.
  write_text(work_ / "sub/.git/commondir", (elsewhere / ".git").string() + "\n");
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  // A single warning, for the copy: the repository named in commondir is not reported as created.
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_FALSE(fs::exists(work_ / "sub/.git"));
  EXPECT_TRUE(fs::exists(work_ / "sub/.git.kiv-quarantined-1/commondir"));
  EXPECT_TRUE(fs::exists(elsewhere / ".git/config"));
}

TEST_F(CensusSetAsideTest, WhatIsAtANameKivSetsThingsAsideAtIsNeitherFollowedNorRemovedAndTheNextFreeNameTaken) {
  const GitCensus before = take_git_census(roots());
  plant_repository(work_ / "sub");
  const fs::path git_directory = work_ / "sub/.git";
  // The directory at number 1 is not empty, and number 2 is a link to an empty directory.
  // Replacing the first would lose its content and following the second would put the repository
  // in elsewhere, so number 3 has to be taken.
  fs::create_directories(work_ / "sub/.git.kiv-quarantined-1/full");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", work_ / "sub/.git.kiv-quarantined-2");
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: the git repository " + git_directory.string() +
                                                     APPEARED + git_directory.string() +
                                                     ".kiv-quarantined-3, where git never looks for a repository"});
  EXPECT_THAT(read_text(work_ / "sub/.git.kiv-quarantined-3/config"), HasSubstr("fsmonitor"));
  EXPECT_TRUE(fs::exists(work_ / "sub/.git.kiv-quarantined-1/full"));
  EXPECT_TRUE(fs::is_symlink(work_ / "sub/.git.kiv-quarantined-2"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(CensusSetAsideTest, SetAsideInsideWhatIsAtASetAsideNameIsNeitherFollowedNorRemovedAndTheNextFreeNameTaken) {
  plant_repository(work_ / "sub");
  const fs::path git_directory = work_ / "sub/.git";
  fs::create_directories(git_directory / "config.kiv-quarantined-1/full");
  fs::create_directories(root_ / "elsewhere");
  write_text(root_ / "elsewhere-file", "elsewhere\n");
  fs::create_symlink(root_ / "elsewhere-file", git_directory / "config.kiv-quarantined-2");
  fs::create_directory_symlink(root_ / "elsewhere", git_directory / "hooks.kiv-quarantined-1");
  // No census is taken here: the function works through this descriptor, and the git directory
  // keeps its name. The warning says that the directory itself is moved once the run has ended.
  UniqueFd directory(open(git_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  // Numbers are chosen for each name separately: config finds 1 and 2 taken and gets 3, while
  // hooks finds 1 taken and gets 2.
  EXPECT_EQ(repository_set_aside_warning(git_directory, set_git_directory_aside(directory.get())),
            "the git repository " + git_directory.string() +
                " appeared in the workspace during the run (the sandbox's or another program's); kiv renamed its "
                "config to config.kiv-quarantined-3 and moved its hooks into hooks.kiv-quarantined-2, so git runs "
                "nothing from it, and moves it out of git's way once the run has ended");
  EXPECT_FALSE(fs::exists(git_directory / "config"));
  EXPECT_THAT(read_text(git_directory / "config.kiv-quarantined-3"), HasSubstr("fsmonitor"));
  EXPECT_TRUE(fs::exists(git_directory / "config.kiv-quarantined-1/full"));
  EXPECT_EQ(read_text(root_ / "elsewhere-file"), "elsewhere\n");
  EXPECT_TRUE(fs::is_symlink(git_directory / "config.kiv-quarantined-2"));
  EXPECT_TRUE(fs::is_symlink(git_directory / "hooks.kiv-quarantined-1"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  // The new directory takes the hooks themselves, so post-checkout lies directly below it with no
  // hooks level in between.
  EXPECT_TRUE(fs::exists(git_directory / "hooks.kiv-quarantined-2/post-checkout"));
}

TEST_F(CensusSetAsideTest, ARepositorySetAsideTwiceKeepsBothCopiesEachNamedInItsWarning) {
  // Serves both rounds. A census taken between them would not change the names on disk, but with
  // this one the repository made again is compared with the same state as the first.
  const GitCensus before = take_git_census(roots());
  const fs::path git_directory = work_ / "sub/.git";
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("set aside " + std::to_string(n));
    // Made again, as a killed run's sandbox may before the next look.
    plant_repository(work_ / "sub");
    // The number in the hook's text tells the two copies apart at the end, where a second round
    // that overwrote the first would show.
    write_text(git_directory / "hooks/post-checkout", "#!/bin/sh\ntouch ran-hook-" + std::to_string(n) + "\n", 0755);
    git(work_, {"add", "sub"});
    // Has to hold in the second round too, which shows that the repository made again is live
    // before it is set aside.
    ASSERT_TRUE(status_runs_the_monitor());
    Warnings warnings = quarantine_created(before, take_git_census(roots()));
    EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: the git repository " + git_directory.string() +
                                                       APPEARED + git_directory.string() + ".kiv-quarantined-" +
                                                       std::to_string(n) + ", where git never looks for a repository"});
    EXPECT_FALSE(status_runs_the_monitor());
  }
  EXPECT_EQ(read_text(work_ / "sub/.git.kiv-quarantined-1/hooks/post-checkout"), "#!/bin/sh\ntouch ran-hook-1\n");
  EXPECT_EQ(read_text(work_ / "sub/.git.kiv-quarantined-2/hooks/post-checkout"), "#!/bin/sh\ntouch ran-hook-2\n");
}

TEST_F(CensusSetAsideTest, HooksThatAreOnlyGitsSamplesAreNeitherMovedNorNamed) {
  make_repository(work_ / "sub");
  const fs::path git_directory = work_ / "sub/.git";
  // Sample hooks come from git's template directory. Without them the test would show nothing
  // about how they are treated, so it stops here.
  ASSERT_TRUE(fs::exists(git_directory / "hooks/pre-commit.sample"));
  UniqueFd directory(open(git_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  EXPECT_EQ(repository_set_aside_warning(git_directory, set_git_directory_aside(directory.get())),
            "the git repository " + git_directory.string() +
                " appeared in the workspace during the run (the sandbox's or another program's); kiv renamed its "
                "config to config.kiv-quarantined-1, so git runs nothing from it, and moves it out of git's way once "
                "the run has ended");
  EXPECT_TRUE(fs::exists(git_directory / "hooks/pre-commit.sample"));
  for (const fs::directory_entry& entry : fs::directory_iterator(git_directory)) {
    // The dot matters: the hooks directory itself passes, while any hooks.kiv-quarantined name
    // fails.
    EXPECT_FALSE(entry.path().filename().string().starts_with("hooks.")) << entry.path();
  }
}

TEST_F(CensusSetAsideTest, ASharedIndexThatIsNoRegularFileIsMovedAsideWithItsIndex) {
  // Splits the index in two: a sharedindex file with the bulk of the entries, and .git/index,
  // which refers to it by hash. Git needs both to read the index.
  git(work_, {"update-index", "--split-index"});
  std::string shared;
  for (const fs::directory_entry& entry : fs::directory_iterator(work_ / ".git")) {
    // The rest of the name is a hash that depends on the content, so the file is found by its
    // prefix.
    if (entry.path().filename().string().starts_with("sharedindex.")) shared = entry.path().filename().string();
  }
  ASSERT_FALSE(shared.empty());
  const GitCensus before = take_git_census(roots());
  fs::remove(work_ / ".git" / shared);
  // Opening a FIFO for reading blocks until someone opens it for writing, so git, and a census
  // that opened it plainly, would hang here.
  ASSERT_EQ(mkfifo((work_ / ".git" / shared).c_str(), 0644), 0);

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u) << ::testing::PrintToString(warnings.lines);
  EXPECT_THAT(warnings.lines[0], ::testing::StartsWith("warning: neither kiv nor git can read the git index " +
                                                       (work_ / ".git/index").string() + " ("));
  // Matched in two pieces because the reason between the parentheses is left open.
  EXPECT_THAT(
      warnings.lines[0],
      HasSubstr("), so kiv cannot tell which repositories git would enter from it, and git would block on what "
                "of it is no regular file; kiv moved it to " +
                (work_ / ".git/index.kiv-quarantined-1").string() + " and " + shared +
                ", which was no regular file, to " + shared +
                ".kiv-quarantined-1: what was staged in it cannot be read back, and `git read-tree HEAD` in " +
                work_.string() + " makes an index of the last commit"));
  EXPECT_FALSE(fs::exists(work_ / ".git/index"));
  EXPECT_EQ(fs::status(work_ / ".git" / (shared + ".kiv-quarantined-1")).type(), fs::file_type::fifo);
  CaptureOptions options;
  // If the FIFO were still in git's way, the status would block; the limit turns that into a
  // failed check instead of a test that hangs.
  options.timeout = std::chrono::seconds(20);
  auto status = run_captured({"git", "-C", work_.string(), "status", "--porcelain"}, options);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->timed_out);
  EXPECT_TRUE(status->status.success()) << status->stderr_text;
}

TEST_F(CensusSetAsideTest, ACensusCutShortNamesTheBoundAndTheFirstDirectoriesLeftUnchecked) {
  struct Case {
    const char* description;
    GitCensusBounds bounds;
    std::string bound;
  };
  // Makes d0 to d4, each with a directory inside: ten directories, enough to overrun both the
  // bound of 10 entries and that of 1 level.
  for (int i = 0; i < 5; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)) / "deeper");
  const std::vector<Case> cases = {
      {"entries", GitCensusBounds{5, 10}, "its 10 entries"},
      {"depth", GitCensusBounds{1, 20000}, "its 1 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The null pointer stands for having no earlier census. The second census below is given this
    // one, under the same bounds, so both stop short.
    const GitCensus before = take_git_census_since(roots(), nullptr, c.bounds);
    EXPECT_TRUE(before.truncated);
    Warnings warnings = quarantine_created(before, take_git_census_since(roots(), &before, c.bounds), c.bounds);
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_THAT(warnings.lines[0], HasSubstr("warning: kiv looked for git repositories that appeared in " +
                                             work_.string() + " during the run only as far as " + c.bound +
                                             ", and did not look in "));
    // Which directories come first is the file system's order; that three are named is not.
    const std::string line = warnings.lines[0];
    // Cuts off the first part of the warning, which names the workspace too, so the count below
    // covers just the directories listed as unchecked.
    const std::string unchecked = line.substr(line.find("did not look in "));
    std::size_t named = 0;
    // Counts how often the workspace path with a slash occurs. Restarting one character past each
    // hit finds the next one and ends the loop when none is left.
    for (std::size_t at = unchecked.find(work_.string() + "/"); at != std::string::npos;
         at = unchecked.find(work_.string() + "/", at + 1)) {
      ++named;
    }
    EXPECT_EQ(named, 3u) << line;
    // With a bound of one level the walk stops at d0 to d4, so a deeper directory must be among
    // those named. With the bound on entries, the file system's order decides, and nothing more is
    // pinned.
    if (c.bound == "its 1 levels") {
      EXPECT_THAT(line, HasSubstr("/deeper, "));
    }
    EXPECT_THAT(warnings.lines[0], HasSubstr(", among others; look at what the agent added there with a file manager "
                                             "or `ls`, not git, before you use git there"));
  }
}

TEST_F(CensusSetAsideTest, APlaceTheCensusDidNotHaveIsNewHoweverOldWhatWasRenamedThere) {
  // Made before the census: a directory holding a git directory's files, and a file.
  plant_repository(root_ / "elsewhere");
  fs::create_directories(work_ / "old-directory");
  // The copy holds a git directory's files under an ordinary name, so the first census has no .git
  // at the place where it ends up.
  fs::copy(root_ / "elsewhere/.git", work_ / "old-directory", fs::copy_options::recursive);
  write_text(work_ / "old-file", "gitdir: " + (root_ / "elsewhere/.git").string() + "\n");
  const GitCensus before = take_git_census(roots());
  fs::create_directories(work_ / "x");
  // A rename keeps the inode and the time of birth, so neither marks this as new. The place has
  // to: x/.git was not in the first census.
  fs::rename(work_ / "old-directory", work_ / "x/.git");
  fs::create_directories(work_ / "y");
  fs::rename(work_ / "old-file", work_ / "y/.git");
  git(work_, {"add", "x", "y"});
  git(work_, {"commit", "-q", "-m", "add x and y"});
  ASSERT_TRUE(status_runs_the_monitor());

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  // One warning is for a repository that was moved, the other for a .git file that was renamed.
  // Contains leaves their order open.
  ASSERT_EQ(warnings.lines.size(), 2u) << ::testing::PrintToString(warnings.lines);
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr("the git repository " + (work_ / "x/.git").string() +
                                                            APPEARED)));
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr((work_ / "y/.git").string() + " appeared in the workspace")));
  EXPECT_FALSE(fs::exists(work_ / "x/.git"));
  EXPECT_TRUE(fs::exists(work_ / "x/.git.kiv-quarantined-1/config"));
  EXPECT_FALSE(fs::exists(work_ / "y/.git"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/.git/config"));
  EXPECT_FALSE(status_runs_the_monitor());
}

TEST_F(CensusSetAsideTest, ADirectoryTurnedIntoAGitDirectoryLosesWhatAppearedAndKeepsTheUsersFiles) {
  fs::create_directories(work_ / "src/lib");
  write_text(work_ / "src/config", "the user's own\n");
  write_text(work_ / "src/lib/code.c", "int main(void) { return 0; }\n");
  git(work_, {"add", "src"});
  git(work_, {"commit", "-q", "-m", "add src"});
  const GitCensus before = take_git_census(roots());
  // A git directory made of src itself, its work tree the directory above.
  fs::remove(work_ / "src/config");
  git(root_, {"init", "-q", "--bare", (root_ / "bare").string()});
  // HEAD, objects and refs are what git looks for when it decides whether a directory is a git
  // directory.
  for (const char* name : {"HEAD", "objects", "refs"}) {
    fs::copy(root_ / "bare" / name, work_ / "src" / name, fs::copy_options::recursive);
  }
  // Git resolves worktree relative to the git directory, so ".." from src is the workspace itself.
  write_text(work_ / "src/config",
             "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n\tfsmonitor = " +
                 monitor_.string() + "\n");
  // Git searches upwards from src/lib and finds src to be a git directory. The marker is removed
  // first, so the answer is about this run; the exit status is ignored because the marker alone
  // decides.
  auto status_in_lib = [&] {
    fs::remove(marker_);
    (void)run_captured({"git", "-C", (work_ / "src/lib").string(), "status", "--porcelain"});
    return fs::exists(marker_);
  };
  ASSERT_TRUE(status_in_lib());

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u) << ::testing::PrintToString(warnings.lines);
  EXPECT_THAT(warnings.lines[0],
              HasSubstr("warning: " + (work_ / "src").string() +
                        " became a git directory during the run (the sandbox's doing or another program's); kiv "
                        "renamed what appeared there ("));
  for (const char* name : {"HEAD", "objects", "refs", "config"}) {
    EXPECT_THAT(warnings.lines[0], HasSubstr(name));
    // What appeared is renamed piece by piece. Moving src as a whole would take the user's own
    // files with it.
    EXPECT_THAT(warnings.lines[0], HasSubstr(std::string(name) + " to " + name + ".kiv-quarantined-1"));
    EXPECT_TRUE(fs::exists(work_ / "src" / (std::string(name) + ".kiv-quarantined-1"))) << name;
  }
  // With these names gone, git passes over src and goes on up to the workspace's repository.
  EXPECT_FALSE(status_in_lib());
  EXPECT_TRUE(fs::exists(work_ / "src/lib/code.c"));
}

TEST_F(CensusSetAsideTest, ADirectoryThatWasAGitDirectoryBeforeIsTheUsers) {
  git(root_, {"init", "-q", "--bare", (work_ / "mirror.git").string()});
  const GitCensus before = take_git_census(roots());
  // Writing the config after the census is a change within a git directory that was already there,
  // and that must not make it count as created.
  write_text(work_ / "mirror.git/config", "[core]\n\tbare = true\n");
  EXPECT_TRUE(quarantine_created(before, take_git_census(roots())).empty());
  EXPECT_TRUE(fs::exists(work_ / "mirror.git/config"));
}

TEST_F(CensusSetAsideTest, RebaseStateThatAppearedIsSetAsideQuotingItsCommands) {
  fs::create_directories(work_ / ".git/sequencer");
  // Made in the census's own tick, it would be taken for made anew.
  const FileTime made = FileTime::now();
  // Waits for the clock to pass the time noted after the directory was made, so the census gets a
  // strictly later time.
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > made; }));
  const GitCensus before = take_git_census(roots());
  fs::create_directories(work_ / ".git/rebase-merge");
  // Of these four lines, two run a command: exec and its short form x. The warning quotes them
  // without the leading spaces, joined by " | " and with the escape byte spelled out, and leaves
  // out the pick and the comment.
  write_text(work_ / ".git/rebase-merge/git-rebase-todo",
             "pick 0123456 a change\nexec touch '" + marker_.string() + "'\n  x printf '\x1b[2J'\n# exec not this\n");
  write_text(work_ / ".git/rebase-merge/head-name", "refs/heads/main\n");

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  EXPECT_EQ(warnings.lines, std::vector<std::string>{
                                "warning: the rebase or sequencer state " + (work_ / ".git/rebase-merge").string() +
                                " appeared in a git directory of the workspace during the run (the sandbox's or "
                                "another program's); kiv renamed it to rebase-merge.kiv-quarantined-1, so "
                                "`--continue` does not run what it holds, among it: exec touch '" +
                                marker_.string() + "' | x printf '\\u{1b}[2J'"});
  EXPECT_FALSE(fs::exists(work_ / ".git/rebase-merge"));
  EXPECT_TRUE(fs::exists(work_ / ".git/rebase-merge.kiv-quarantined-1/git-rebase-todo"));
  // What was there before is the user's own rebase or pick in progress.
  EXPECT_TRUE(fs::exists(work_ / ".git/sequencer"));
}

TEST_F(CensusSetAsideTest, WhatWasBornAfterAKilledRunEndedIsNotItsDoing) {
  const GitCensus before = take_git_census(roots());
  plant_repository(work_ / "planted");
  const GitCensus planted = take_git_census(roots());
  auto entry = std::find_if(planted.entries.begin(), planted.entries.end(),
                            [](const GitCensusEntry& e) { return e.relative == "planted/.git"; });
  ASSERT_NE(entry, planted.entries.end());
  ASSERT_TRUE(entry->identity.born);
  // The end of the run is set to the very time the planted .git was made, so the test also fixes
  // the boundary: what was made exactly at the end still counts as the run's doing.
  const FileTime ended = entry->identity.made;
  // File times advance in ticks. Without the wait the next repository could get the same time as
  // the planted one and be set aside with it.
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > ended; }));
  make_repository(work_ / "cloned-after");

  // The empty braces keep the default bounds; the last argument is the time after which what was
  // born is left alone. Both repositories are missing from the first census, so that time is all
  // that separates them.
  Warnings warnings = quarantine_created(before, take_git_census(roots()), {}, ended);
  ASSERT_EQ(warnings.lines.size(), 1u) << ::testing::PrintToString(warnings.lines);
  EXPECT_THAT(warnings.lines[0], HasSubstr((work_ / "planted/.git").string() + APPEARED));
  EXPECT_TRUE(fs::exists(work_ / "cloned-after/.git/config"));
  EXPECT_FALSE(fs::exists(work_ / "planted/.git"));
}

}  // namespace
}  // namespace kiv::census_test
