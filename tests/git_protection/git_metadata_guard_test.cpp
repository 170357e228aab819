#include "git_protection/git_metadata_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/census_record.h"
#include "git_protection/set_aside.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/notice_journal.h"
#include "util/private_run_file.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::make_repository;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

/// A run's record as its file holds it.
std::string record_text(const GitCensusRecord& record) {
  std::string text;
  for (std::string_view piece : record.pieces()) text += piece;
  return text;
}

/// A workspace, a private runtime directory, and records of runs in it.
class SettleKilledRunsTest : public ::testing::Test {
 protected:
  SettleKilledRunsTest() : root_(fs::canonical(temp_.path())), work_(root_ / "work"), runtime_(root_ / "run") {
    make_repository(work_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  /// Writes the census of `roots` taken now as the record of the run `process_id`.
  fs::path record(const GitCensusRoots& roots, pid_t process_id) const {
    const fs::path path =
        runtime_ / (git_census_record_prefix(roots.workspace) + std::to_string(static_cast<long>(process_id)));
    write_text(path, git_census_record(take_git_census(roots)), 0600);
    return path;
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  fs::path runtime_;
};

TEST_F(SettleKilledRunsTest, AKilledRunsRecordIsFinishedAndGoesWhileALiveRunsAndAnotherWorkspacesStay) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  const fs::path live = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, 1);
  make_repository(root_ / "other");
  const fs::path other = record(GitCensusRoots{root_ / "other", std::nullopt, std::nullopt}, gone);
  // What the killed run's sandbox created, and what the other workspace's did.
  make_repository(work_ / "planted");
  make_repository(root_ / "other/planted");

  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_ / "planted/..", 4242)); });
  EXPECT_THAT(printed, HasSubstr("warning: the git repository " + (work_ / "planted/.git").string() +
                                 " appeared in the workspace during the run (the sandbox's or another program's); kiv "
                                 "renamed its config"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr((root_ / "other").string())));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config.kiv-quarantined-1"));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(root_ / "other/planted/.git/config"));
}

TEST_F(SettleKilledRunsTest, WhatAKilledRunsWardenSetAsideIsNamedOnceInItsOwnWords) {
  struct Case {
    const char* what;
    bool said;  ///< the warden said so before it was killed
  };
  const Case cases[] = {{"set aside and said", true}, {"set aside, killed before it said so", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t gone = test_support::ended_process_id();
    const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
    const fs::path planted = work_ / "planted";
    make_repository(planted);
    // The killed run's warden: it notes the repository, sets it aside, and says so.
    const UniqueFd runtime(open(runtime_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto journal = NoticeJournal::create(runtime.get(), static_cast<std::uint32_t>(gone));
    ASSERT_TRUE(journal.has_value()) << journal.error().display();
    journal->setting_aside(planted / ".git");
    const UniqueFd git_directory(open((planted / ".git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Result<GitDirectorySetAside> set = set_git_directory_aside(git_directory.get());
    ASSERT_TRUE(set.has_value());
    const std::string said = "warning: " + repository_set_aside_warning(planted / ".git", set);
    if (c.said) journal->say(said);

    const std::string printed =
        test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
    const std::string named = (planted / ".git").string();
    std::size_t times = 0;
    for (std::size_t at = printed.find(named); at != std::string::npos; at = printed.find(named, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << printed;
    EXPECT_THAT(printed, Not(HasSubstr("holds no configuration")));
    if (c.said) {
      EXPECT_THAT(printed, HasSubstr(said + "\n"));
    } else {
      EXPECT_THAT(printed, HasSubstr("warning: the git repository " + named +
                                     " appeared in the workspace during the "
                                     "run of the killed kiv process " +
                                     std::to_string(gone) +
                                     ", whose warden was putting it out of git's reach when it ended; kiv finished "
                                     "that: look at it before you use git there\n"));
    }
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(runtime_ / ("kiv-run-notices." + std::to_string(gone))));
    EXPECT_FALSE(fs::exists(planted / ".git/config"));
    fs::remove_all(planted);
  }
}

TEST_F(SettleKilledRunsTest, AKilledRunIsKnownByItsFreeLifeFileWhoeverHasItsIdSince) {
  // The killed run's id now belongs to this test's parent.
  const pid_t reused = getppid();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, reused);
  write_text(runtime_ / ("kiv-life." + std::to_string(reused)), "", 0600);
  make_repository(work_ / "planted");

  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed, HasSubstr("warning: the git repository " + (work_ / "planted/.git").string()));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config.kiv-quarantined-1"));
}

TEST_F(SettleKilledRunsTest, TheCensusTakenAheadIsTheCensusOfItsRootsAndWaitsForTheSettleOfAKilledRun) {
  make_repository(work_ / "nested");
  const GitCensusRoots alone{work_, std::nullopt, std::nullopt};
  {
    GitCensusAhead ahead(work_, runtime_, 4242);
    const RecordedGitCensus taken = ahead.take(alone);
    const GitCensus direct = take_git_census(alone);
    EXPECT_EQ(taken.census.roots, alone);
    EXPECT_EQ(taken.census.entries, direct.entries);
    EXPECT_EQ(taken.census.directories, direct.directories);
    EXPECT_EQ(parse_git_census(record_text(taken.record)), taken.census);
  }
  // A common git directory outside the workspace, as a linked worktree has, is added as the
  // census of those roots has it.
  make_repository(root_ / "outside");
  const GitCensusRoots linked{work_, root_ / "outside/.git", std::nullopt};
  {
    GitCensusAhead ahead(work_, runtime_, 4242);
    const RecordedGitCensus taken = ahead.take(linked);
    const GitCensus direct = take_git_census(linked);
    EXPECT_EQ(taken.census.roots, linked);
    auto sorted = [](std::vector<GitCensusEntry> entries) {
      std::sort(entries.begin(), entries.end(), [](const GitCensusEntry& a, const GitCensusEntry& b) {
        return std::tie(a.root, a.relative) < std::tie(b.root, b.relative);
      });
      return entries;
    };
    EXPECT_EQ(sorted(taken.census.entries), sorted(direct.entries));
    EXPECT_EQ(parse_git_census(record_text(taken.record)), taken.census);
  }
  // While a killed run's record waits for its settle, nothing is looked at before `take`.
  record(alone, test_support::ended_process_id());
  GitCensusAhead ahead(work_, runtime_, 4242);
  make_repository(work_ / "made-after");
  const RecordedGitCensus taken = ahead.take(alone);
  EXPECT_TRUE(std::any_of(taken.census.entries.begin(), taken.census.entries.end(),
                          [](const GitCensusEntry& entry) { return entry.relative == "made-after/.git"; }));
}

TEST_F(SettleKilledRunsTest, TheCensusTakenAheadSaysWhetherTheCensusKeptForTheNextRunIsTheSame) {
  fs::create_directories(work_ / "src/lib");
  const GitCensusRoots alone{work_, std::nullopt, std::nullopt};
  auto time_moves_on = [] {
    const FileTime now = FileTime::now();
    return test_support::wait_for_condition([&] { return FileTime::now() > now; });
  };
  ASSERT_TRUE(time_moves_on());
  EXPECT_FALSE(GitCensusAhead(work_, runtime_, 4242).take(alone).matches_cache);
  store_git_census_cache(runtime_, take_git_census_since(alone, nullptr));
  ASSERT_TRUE(time_moves_on());
  const RecordedGitCensus same = GitCensusAhead(work_, runtime_, 4242).take(alone);
  EXPECT_TRUE(same.matches_cache);
  EXPECT_TRUE(same_places(same.census, *load_git_census_cache(runtime_, alone)));
  // Its record is made from the one kept, with its own time.
  EXPECT_EQ(record_text(same.record), git_census_record(same.census));
  write_text(work_ / "src/lib/new", "");
  EXPECT_FALSE(GitCensusAhead(work_, runtime_, 4242).take(alone).matches_cache);
}

TEST_F(SettleKilledRunsTest, WhatTheSandboxLeftIsSetAsideAtTheEndAndTheRunsRecordLastsAsLongAsTheRun) {
  const fs::path run_record = runtime_ / (git_census_record_prefix(work_) + "4242");
  {
    RecordedGitCensus before =
        GitCensusAhead(work_, runtime_, 4242).take(GitCensusRoots{work_, std::nullopt, std::nullopt});
    GitRunRecords records(nullptr, work_, before.record, runtime_, 4242);
    EXPECT_TRUE(fs::exists(run_record));
    GitMetadataGuard guard(nullptr, std::nullopt, SandboxStop{}, runtime_, 4242, std::move(before.census),
                           before.matches_cache);
    make_repository(work_ / "planted");
    Warnings look = guard.after_run();
    ASSERT_EQ(look.lines.size(), 1u);
    EXPECT_THAT(look.lines.front(), HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
    EXPECT_TRUE(fs::exists(work_ / "planted/.git/config.kiv-quarantined-1"));
    // Once only: the look is done.
    EXPECT_TRUE(guard.after_run().empty());
  }
  EXPECT_FALSE(fs::exists(run_record));
}

TEST_F(SettleKilledRunsTest, AKilledRunsRecordWaitsWhileItsContainerIsStillBeingRemoved) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  make_repository(work_ / "planted");
  const fs::path container_files = runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone)));
  fs::create_directory(container_files);

  EXPECT_EQ(test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); }), "");
  EXPECT_TRUE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config"));

  fs::remove(container_files);
  EXPECT_THAT(test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); }),
              HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_FALSE(fs::exists(killed));
}

TEST_F(SettleKilledRunsTest, ARecordStillWaitingIsSettledOnceThisRunsContainerEndedAndARunWritingItsOwnKeepsIt) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  fs::create_directory(runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone))));
  EXPECT_EQ(test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); }), "");
  // This run notes its own census: the killed run's record is no stale file to sweep.
  auto own = write_private_run_file(runtime_, git_census_record_prefix(work_), 4242, "own", 0600, StaleRunFiles::keep);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(fs::exists(killed));
  make_repository(work_ / "planted");

  EXPECT_THAT(test_support::capture_stderr(
                  [&] { print_warnings(settle_killed_runs(runtime_, work_, 4242, SettleTime::after_run)); }),
              HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config.kiv-quarantined-1"));
}

TEST_F(SettleKilledRunsTest, WhatWasMadeAfterTheKilledRunsContainerEndedIsLeftAlone) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  make_repository(work_ / "planted");
  struct statx status {};
  ASSERT_EQ(statx(AT_FDCWD, (work_ / "planted/.git").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status), 0);
  ASSERT_TRUE(status.stx_mask & STATX_BTIME);
  const FileTime ended{status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
  const fs::path ended_file = runtime_ / ("kiv-run-ended." + std::to_string(static_cast<long>(gone)));
  write_text(ended_file, std::to_string(ended.seconds) + " " + std::to_string(ended.nanoseconds) + "\n", 0600);
  // The container is still being removed: a noted end needs no wait.
  fs::create_directory(runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone))));
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > ended; }));
  make_repository(work_ / "cloned-by-the-user");

  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed, HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_THAT(printed, Not(HasSubstr("cloned-by-the-user")));
  EXPECT_TRUE(fs::exists(work_ / "cloned-by-the-user/.git/config"));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(ended_file));
}

TEST_F(SettleKilledRunsTest, ARecordThatCannotBeReadIsSaidAndSettledAgainstTheLastCensusKept) {
  make_repository(work_ / "users-own");
  store_git_census_cache(runtime_, take_git_census(GitCensusRoots{work_, std::nullopt, std::nullopt}));
  make_repository(work_ / "planted");
  const pid_t gone = test_support::ended_process_id();
  const fs::path broken = runtime_ / (git_census_record_prefix(work_) + std::to_string(static_cast<long>(gone)));
  write_text(broken, "not a record", 0600);

  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed,
              HasSubstr("warning: kiv could not read what the killed run " + std::to_string(static_cast<long>(gone)) +
                        " noted about the git repositories of " + work_.string() +
                        " (not a census record kiv can read); it takes every git repository "
                        "that appeared there since the last run it knows of for the sandbox's\n"));
  EXPECT_THAT(printed, HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(work_ / "users-own/.git/config"));
  EXPECT_TRUE(fs::exists(work_ / ".git/config"));
}

TEST_F(SettleKilledRunsTest, WithoutACensusKeptAnUnreadableRecordLeavesOnlyTheWorkspacesOwnGitDirectory) {
  make_repository(work_ / "nested");
  write_text(runtime_ / (git_census_record_prefix(work_) +
                         std::to_string(static_cast<long>(test_support::ended_process_id()))),
             "", 0600);
  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed, HasSubstr((work_ / "nested/.git").string() + " appeared in the workspace"));
  EXPECT_TRUE(fs::exists(work_ / ".git/config"));
}

}  // namespace
}  // namespace kiv
