#include "run/git_directory_census.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::make_repository;
using test_support::read_text;
using test_support::write_text;
using ::testing::HasSubstr;

/// A workspace with one commit, and a program git would run as its file system monitor that
/// leaves a mark when it runs.
class GitDirectoryCensusTest : public ::testing::Test {
 protected:
  GitDirectoryCensusTest()
      : root_(fs::canonical(temp_.path())),
        work_(root_ / "work"),
        marker_(root_ / "monitor-ran"),
        monitor_(root_ / "monitor") {
    make_repository(work_);
    write_text(monitor_, "#!/bin/sh\ntouch '" + marker_.string() + "'\n", 0755);
  }

  GitCensusRoots roots() const { return GitCensusRoots{work_, std::nullopt}; }

  /// A repository at `path` whose configuration runs the monitor, with a hook of its own
  /// beside git's samples.
  void plant_repository(const fs::path& path) const {
    make_repository(path);
    git(path, {"config", "core.fsmonitor", monitor_.string()});
    write_text(path / ".git/hooks/post-checkout", "#!/bin/sh\ntouch ran-hook\n", 0755);
  }

  /// Whether `git status` in the workspace runs the monitor of some repository.
  bool status_runs_the_monitor() const {
    fs::remove(marker_);
    (void)run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
    return fs::exists(marker_);
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  fs::path marker_;
  fs::path monitor_;
};

TEST_F(GitDirectoryCensusTest, ASubmoduleTheSandboxAddsIsPutOutOfGitsReachAndNamedOnce) {
  const GitCensus before = take_git_census(roots());
  const fs::path library = root_ / "library";
  make_repository(library);
  git(work_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
  git(work_, {"commit", "-q", "-m", "add lib"});
  const fs::path module = work_ / ".git/modules/lib";
  git(work_ / "lib", {"config", "core.fsmonitor", monitor_.string()});
  write_text(module / "hooks/post-checkout", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(status_runs_the_monitor());

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{"warning: the sandbox created the git repository " + module.string() +
                                     "; kiv renamed its config to config.kiv-quarantined and moved "
                                     "its hooks into hooks.kiv-quarantined, so git runs nothing from "
                                     "it"});
  EXPECT_FALSE(fs::exists(module / "config"));
  EXPECT_THAT(read_text(module / "config.kiv-quarantined"), HasSubstr("fsmonitor"));
  EXPECT_TRUE(fs::exists(module / "hooks.kiv-quarantined/post-checkout"));
  EXPECT_FALSE(fs::exists(module / "hooks/post-checkout"));
  EXPECT_TRUE(fs::exists(module / "hooks/pre-commit.sample"));
  EXPECT_FALSE(status_runs_the_monitor());
}

TEST_F(GitDirectoryCensusTest, ARepositoryTheSandboxCreatesAndCommitsIsPutOutOfGitsReach) {
  const GitCensus before = take_git_census(roots());
  plant_repository(work_ / "deep/sub");
  git(work_, {"add", "deep/sub"});
  git(work_, {"commit", "-q", "-m", "add sub"});
  ASSERT_TRUE(status_runs_the_monitor());

  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0], HasSubstr("the sandbox created the git repository " +
                                           (work_ / "deep/sub/.git").string() + "; kiv renamed"));
  EXPECT_TRUE(fs::exists(work_ / "deep/sub/.git/hooks.kiv-quarantined/post-checkout"));
  EXPECT_FALSE(status_runs_the_monitor());
}

TEST_F(GitDirectoryCensusTest, WhatExistedBeforeIsNeverTakenForCreated) {
  plant_repository(work_ / "vendor/tool");
  plant_repository(work_ / "a/b/c/d/deep");
  // The first census stops short of the deep repository; the second reaches it.
  const GitCensus before = take_git_census(roots(), GitCensusBounds{2, 20000});
  EXPECT_TRUE(std::none_of(before.entries.begin(), before.entries.end(),
                           [](const GitCensusEntry& entry) { return entry.relative == "a/b/c/d/deep/.git"; }));
  const GitCensus after = take_git_census(roots(), GitCensusBounds{6, 20000});

  EXPECT_TRUE(created_since(before, after).empty());
  EXPECT_TRUE(quarantine_created(before, after).empty());
  EXPECT_TRUE(fs::exists(work_ / "vendor/tool/.git/config"));
  EXPECT_TRUE(fs::exists(work_ / "a/b/c/d/deep/.git/hooks/post-checkout"));
}

TEST_F(GitDirectoryCensusTest, ARepositoryRemovedAndMadeAnewIsCreatedWhateverItsInodeNumber) {
  make_repository(work_ / "vendor/tool");
  const GitCensus before = take_git_census(roots());
  fs::remove_all(work_ / "vendor/tool/.git");
  plant_repository(work_ / "vendor/tool");
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0], HasSubstr((work_ / "vendor/tool/.git").string() + "; kiv renamed"));
  EXPECT_FALSE(fs::exists(work_ / "vendor/tool/.git/config"));
}

TEST_F(GitDirectoryCensusTest, ALinkOrAGitFileThatLeadsOutOfTheCensusIsRenamedAndAGitFileThatLeadsToItIsLeftAlone) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work, const fs::path& elsewhere)> plant;
    std::string path;            ///< below the workspace; empty: nothing is set aside
    std::string shown = ".git";  ///< the name as the warning shows it
  };
  const std::vector<Case> cases = {
      {"a .git file written over to name another git directory",
       [](const fs::path& work, const fs::path& elsewhere) {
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
    const fs::path work = root_ / c.description;
    const fs::path elsewhere = root_ / (std::string(c.description) + " elsewhere");
    make_repository(work);
    git(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
    plant_repository(elsewhere);
    const GitCensus before = take_git_census(GitCensusRoots{work, std::nullopt});
    c.plant(work, elsewhere / ".git");
    Warnings warnings = quarantine_created(before, take_git_census(GitCensusRoots{work, std::nullopt}));
    if (c.path.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.lines.front();
      continue;
    }
    const fs::path shown = work / fs::path(c.path).parent_path() / c.shown;
    EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: the sandbox created " + shown.string() +
                                                       ", which could lead git to hooks and configuration kiv cannot "
                                                       "check; kiv renamed it to " +
                                                       c.shown + ".kiv-quarantined"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / c.path)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(work / (c.path + ".kiv-quarantined"))));
    EXPECT_TRUE(fs::exists(elsewhere / ".git/config"));
  }
}

TEST_F(GitDirectoryCensusTest, AWorktreeAddedInsideKeepsTheCommondirThatNamesItsRepository) {
  const GitCensus before = take_git_census(roots());
  git(work_, {"worktree", "add", "-q", (work_ / "wt").string()});
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0],
              HasSubstr("the sandbox created the git repository " + (work_ / ".git/worktrees/wt").string()));
  EXPECT_TRUE(fs::exists(work_ / ".git/worktrees/wt/commondir"));
  git(work_ / "wt", {"status", "--porcelain"});
}

TEST_F(GitDirectoryCensusTest, ACreatedGitDirectoryWhoseCommondirLeadsOutOfTheCensusLosesIt) {
  const fs::path elsewhere = root_ / "elsewhere";
  plant_repository(elsewhere);
  const GitCensus before = take_git_census(roots());
  fs::create_directories(work_ / "sub");
  fs::copy(work_ / ".git", work_ / "sub/.git", fs::copy_options::recursive);
  write_text(work_ / "sub/.git/commondir", (elsewhere / ".git").string() + "\n");
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_FALSE(fs::exists(work_ / "sub/.git/commondir"));
  EXPECT_TRUE(fs::exists(work_ / "sub/.git/commondir.kiv-quarantined"));
  EXPECT_TRUE(fs::exists(elsewhere / ".git/config"));
}

TEST_F(GitDirectoryCensusTest, WhatTheSandboxPutWhereKivSetsThingsAsideIsReplaced) {
  const GitCensus before = take_git_census(roots());
  plant_repository(work_ / "sub");
  fs::create_directories(work_ / "sub/.git/config.kiv-quarantined/full");
  write_text(work_ / "sub/.git/hooks.kiv-quarantined", "a file where the directory goes");
  Warnings warnings = quarantine_created(before, take_git_census(roots()));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_THAT(warnings.lines[0], HasSubstr("; kiv renamed its config"));
  EXPECT_FALSE(fs::exists(work_ / "sub/.git/config"));
  EXPECT_TRUE(fs::is_regular_file(work_ / "sub/.git/config.kiv-quarantined"));
  EXPECT_TRUE(fs::exists(work_ / "sub/.git/hooks.kiv-quarantined/post-checkout"));
}

TEST_F(GitDirectoryCensusTest, ACensusCutShortSaysHowFarKivLooked) {
  for (int i = 0; i < 5; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)));
  const GitCensusBounds bounds{5, 3};
  const GitCensus before = take_git_census(roots(), bounds);
  EXPECT_TRUE(before.truncated);
  Warnings warnings = quarantine_created(before, take_git_census(roots(), bounds), bounds);
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{"warning: kiv looked for git repositories the sandbox created only among the "
                                     "first 3 entries of " +
                                     work_.string() +
                                     ", at most 5 levels deep; look at what the agent added before you use git there"});
}

TEST_F(GitDirectoryCensusTest, TheRecordReadsBackAsTheCensusAndNothingElseReadsAsOne) {
  const fs::path library = root_ / "library";
  make_repository(library);
  git(work_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
  write_text(work_ / "a name\nwith a line break/.git", "gitdir: nowhere\n");
  const GitCensus census = take_git_census(GitCensusRoots{work_, root_ / "common"});
  ASSERT_GE(census.entries.size(), 3u);
  auto read_back = parse_git_census(git_census_record(census));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().display();
  EXPECT_EQ(*read_back, census);

  const std::string record = git_census_record(census);
  const std::string header = std::string(
      "kiv-git-census\0"
      "1\0",
      17);
  ASSERT_TRUE(record.starts_with(header));
  const std::string body = record.substr(header.size());
  for (const std::string& broken : {std::string(), std::string("kiv-git-census"), record.substr(0, record.size() - 1),
                                    std::string("kiv-git-census\0"
                                                "2\0",
                                                17) +
                                        body,
                                    std::string("other\0"
                                                "1\0",
                                                8) +
                                        body,
                                    record + std::string("w\0", 2)}) {
    EXPECT_FALSE(parse_git_census(broken).has_value()) << broken;
  }
}

}  // namespace
}  // namespace kiv
