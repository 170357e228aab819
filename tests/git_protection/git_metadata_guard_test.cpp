/*
 * Drives the settling of killed runs, the census before a run and the look after it against real
 * repositories in a temporary directory. The fixture plays a dead run by writing a census record
 * under its process id into the runtime directory; a test then plants or changes repositories and
 * calls settle_killed_runs or look_after_git_run, which judge the workspace against a census. The
 * tests check warning texts, quarantine names on disk and which record files remain. Order
 * matters: a repository planted before the census is taken would count as one that was there
 * before the run.
 */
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
#include "git_protection/index_repair_record.h"
#include "git_protection/set_aside.h"
#include "process/child_process.h"
#include "support/hand_made_index.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/notice_journal.h"
#include "util/private_run_file.h"
#include "util/unique_fd.h"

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
  // The pieces are joined in order with nothing between them, which gives the text the parser is
  // handed in the tests below.
  std::string text;
  for (std::string_view piece : record.pieces()) text += piece;
  return text;
}

/// A workspace, a private runtime directory, and records of runs in it.
class SettleKilledRunsTest : public ::testing::Test {
 protected:
  // The root is canonical because whole paths are compared inside the warnings, and a link in the
  // temporary directory's own path would make them differ. Members are initialised in the order
  // they are declared, so temp_ has to stay before root_, and root_ before work_ and runtime_.
  SettleKilledRunsTest() : root_(fs::canonical(temp_.path())), work_(root_ / "work"), runtime_(root_ / "run") {
    make_repository(work_);
    fs::create_directories(runtime_);
    // create_directories follows the umask, so the owner-only mode is set explicitly afterwards.
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  /// Writes the census of `roots` taken now as the record of the run `process_id`.
  fs::path record(const GitCensusRoots& roots, pid_t process_id) const {
    // The file name ties the record to its workspace and its run: a prefix derived from the
    // workspace, then the process id in decimal. For run 4242 the name ends in "4242".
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
  // Process 1 exists as long as the system is up, so this record has to be taken for a live run's
  // and left where it is.
  const fs::path live = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, 1);
  make_repository(root_ / "other");
  // This record carries the same dead process id as `killed`, so only its workspace can keep it
  // from being settled.
  const fs::path other = record(GitCensusRoots{root_ / "other", std::nullopt, std::nullopt}, gone);
  // What the killed run's sandbox created, and what the other workspace's did.
  make_repository(work_ / "planted");
  make_repository(root_ / "other/planted");

  // "planted/.." is another spelling of work_, so the records must be found however the workspace
  // path is written. 4242 is the id of the run that does the settling, and no record here carries
  // it.
  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_ / "planted/..", 4242)); });
  EXPECT_THAT(printed, HasSubstr("warning: the git repository " + (work_ / "planted/.git").string() +
                                 " appeared in the workspace during the run (the sandbox's or another program's); kiv "
                                 "moved it to " + (work_ / "planted/.git.kiv-quarantined-1").string()));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr((root_ / "other").string())));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git.kiv-quarantined-1/config"));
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
  // Both rounds use the same `planted` path. It is removed at the end of each, so the second round
  // finds no quarantine name left over and expects number 1 again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t gone = test_support::ended_process_id();
    const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
    const fs::path planted = work_ / "planted";
    make_repository(planted);
    // The killed run's warden: it notes the repository, sets it aside, and says so.
    const UniqueFd runtime(open(runtime_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The journal is opened under the dead run's id, as that run's own warden would have done, so
    // that settling finds it next to the census record.
    auto journal = NoticeJournal::create(runtime.get(), static_cast<std::uint32_t>(gone));
    ASSERT_TRUE(journal.has_value()) << journal.error().display();
    // The note comes before the repository is touched: killed between the two steps, the warden
    // would still leave the path behind for the next run to read.
    journal->setting_aside(planted / ".git");
    const UniqueFd git_directory(open((planted / ".git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Result<GitDirectorySetAside> set = set_git_directory_aside(git_directory.get());
    ASSERT_TRUE(set.has_value());
    const std::string said = "warning: " + repository_set_aside_warning(planted / ".git", set);
    if (c.said) journal->say(said);

    const std::string printed =
        test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
    const std::string named = (planted / ".git").string();
    // The space at the end closes the path. Without it, a mention of the quarantine name, which
    // begins with the same path, could be counted as naming the repository again.
    const std::string naming = "the git repository " + named + " ";
    std::size_t times = 0;
    // Counts the matches by searching on from one character past each hit. A repository reported
    // both from the journal and by the look after the run would give 2.
    for (std::size_t at = printed.find(naming); at != std::string::npos; at = printed.find(naming, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << printed;
    EXPECT_THAT(printed, Not(HasSubstr("holds no configuration")));
    if (c.said) {
      EXPECT_THAT(printed, HasSubstr(said + "\n"));
    } else {
      // Named by the look after the run, as any repository that appeared is.
      EXPECT_THAT(printed, HasSubstr("warning: " + naming +
                                     "appeared in the workspace during the run (the sandbox's or another "
                                     "program's); kiv moved it to " +
                                     named + ".kiv-quarantined-1, where git never looks for a repository\n"));
    }
    EXPECT_FALSE(fs::exists(killed));
    // The notices file goes together with the census record; left behind, it could make a later
    // run repeat the warning.
    EXPECT_FALSE(fs::exists(runtime_ / ("kiv-run-notices." + std::to_string(gone))));
    EXPECT_FALSE(fs::exists(planted / ".git/config"));
    fs::remove_all(planted);
  }
}

TEST_F(SettleKilledRunsTest, AKilledRunIsKnownByItsFreeLifeFileWhoeverHasItsIdSince) {
  // The killed run's id now belongs to this test's parent.
  const pid_t reused = getppid();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, reused);
  // The life file is there, but write_text has closed it and no process holds it. That is the sign
  // the run has ended, and it has to outweigh the living process id.
  write_text(runtime_ / ("kiv-life." + std::to_string(reused)), "", 0600);
  make_repository(work_ / "planted");

  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed, HasSubstr("warning: the git repository " + (work_ / "planted/.git").string()));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git.kiv-quarantined-1/config"));
}

TEST_F(SettleKilledRunsTest, TheCensusTakenAheadIsTheCensusOfItsRootsAndWaitsForTheSettleOfAKilledRun) {
  make_repository(work_ / "nested");
  const GitCensusRoots alone{work_, std::nullopt, std::nullopt};
  {
    // The census is started by the constructor's arguments alone, before the roots are known, and
    // `take` then hands it over for the roots it is given. Its entries and directories must equal
    // those of a direct census, here even in the same order.
    GitCensusAhead ahead(work_, runtime_, 4242);
    const RecordedGitCensus taken = ahead.take(alone);
    const GitCensus direct = take_git_census(alone);
    EXPECT_EQ(taken.census.roots, alone);
    EXPECT_EQ(taken.census.entries, direct.entries);
    EXPECT_EQ(taken.census.directories, direct.directories);
    // Parsing the record gives back the same census, so nothing a later settle needs is lost in
    // writing it.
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
    // The order of the entries may differ here, because the outside root joins a census that began
    // with the workspace alone. Sorting by root, then by relative path, leaves only the content to
    // compare.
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
  // Made between the constructor and `take`, so its presence in the result shows that the walk
  // came after this point. A walk begun in the constructor could have missed it.
  make_repository(work_ / "made-after");
  const RecordedGitCensus taken = ahead.take(alone);
  EXPECT_TRUE(std::any_of(taken.census.entries.begin(), taken.census.entries.end(),
                          [](const GitCensusEntry& entry) { return entry.relative == "made-after/.git"; }));
}

TEST_F(SettleKilledRunsTest, TheCensusTakenAheadSaysWhetherTheCensusKeptForTheNextRunIsTheSame) {
  fs::create_directories(work_ / "src/lib");
  const GitCensusRoots alone{work_, std::nullopt, std::nullopt};
  // Waits until the file clock has passed the present moment, so that a change made afterwards
  // cannot carry the same time as one made before. Without these waits, a directory changed within
  // one clock step could look unchanged.
  auto time_moves_on = [] {
    const FileTime now = FileTime::now();
    return test_support::wait_for_condition([&] { return FileTime::now() > now; });
  };
  ASSERT_TRUE(time_moves_on());
  // No census has been kept yet, so there is nothing to match.
  EXPECT_FALSE(GitCensusAhead(work_, runtime_, 4242).take(alone).matches_cache);
  // The null pointer means there is no earlier census to build on, so the census that is kept
  // comes from a walk of its own.
  store_git_census_cache(runtime_, take_git_census_since(alone, nullptr));
  ASSERT_TRUE(time_moves_on());
  const RecordedGitCensus same = GitCensusAhead(work_, runtime_, 4242).take(alone);
  EXPECT_TRUE(same.matches_cache);
  // Compared by places and not for equality, since the two censuses were taken at different times.
  EXPECT_TRUE(same_places(same.census, *load_git_census_cache(runtime_, alone)));
  // Its record is made from the one kept, with its own time.
  EXPECT_EQ(record_text(same.record), git_census_record(same.census));
  // One empty file two directories down, which is no repository, is enough to end the match:
  // creating it changes the time of the directory it is in.
  write_text(work_ / "src/lib/new", "");
  EXPECT_FALSE(GitCensusAhead(work_, runtime_, 4242).take(alone).matches_cache);
}

TEST_F(SettleKilledRunsTest, WhatTheSandboxLeftIsSetAsideAtTheEndAndTheRunsRecordLastsAsLongAsTheRun) {
  const fs::path run_record = runtime_ / (git_census_record_prefix(work_) + "4242");
  {
    RecordedGitCensus before =
        GitCensusAhead(work_, runtime_, 4242).take(GitCensusRoots{work_, std::nullopt, std::nullopt});
    // `records` is declared before `guard` and so is destroyed after it. The record file therefore
    // stays until the guard is done, and a run killed before that still leaves a record to settle.
    GitRunRecords records(nullptr, work_, before.record, runtime_, 4242);
    EXPECT_TRUE(fs::exists(run_record));
    // Only the census member is moved from, so reading matches_cache in the same call is valid in
    // whatever order the arguments are evaluated.
    GitMetadataGuard guard(nullptr, std::nullopt, SandboxStop{}, runtime_, 4242, std::move(before.census),
                           before.matches_cache);
    make_repository(work_ / "planted");
    Warnings look = guard.after_run();
    ASSERT_EQ(look.lines.size(), 1u);
    EXPECT_THAT(look.lines.front(), HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
    EXPECT_TRUE(fs::exists(work_ / "planted/.git.kiv-quarantined-1/config"));
    EXPECT_FALSE(fs::exists(work_ / "planted/.git"));
    // Once only: the look is done.
    EXPECT_TRUE(guard.after_run().empty());
  }
  // Both objects are gone by now. The finished run leaves no record, so the next run has nothing
  // to settle for it.
  EXPECT_FALSE(fs::exists(run_record));
}

TEST_F(SettleKilledRunsTest, AKilledRunsRecordWaitsWhileItsContainerIsStillBeingRemoved) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  make_repository(work_ / "planted");
  const fs::path container_files = runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone)));
  // While this directory exists, the dead run's container may still have processes writing to the
  // workspace. Settling now could miss what they add later, so it is put off: no warning, the
  // record kept and the planted repository untouched.
  fs::create_directory(container_files);

  EXPECT_EQ(test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); }), "");
  EXPECT_TRUE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config"));

  // With the container's directory gone, the same call settles the same record; nothing was lost
  // by waiting.
  fs::remove(container_files);
  EXPECT_THAT(test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); }),
              HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_FALSE(fs::exists(killed));
}

TEST_F(SettleKilledRunsTest, ARecordStillWaitingIsSettledOnceThisRunsContainerEndedAndARunWritingItsOwnKeepsIt) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  // The directory stays for the whole test, so the first settle waits and only the later one, at
  // another SettleTime, may go ahead.
  fs::create_directory(runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone))));
  EXPECT_EQ(test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); }), "");
  // This run notes its own census: the killed run's record is no stale file to sweep.
  auto own = write_private_run_file(runtime_, git_census_record_prefix(work_), 4242, "own", 0600, StaleRunFiles::keep);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(fs::exists(killed));
  make_repository(work_ / "planted");

  // SettleTime::after_run settles even though the dead run's container directory is still there,
  // which made the call above wait. The repository was planted after that first call and is still
  // judged against the dead run's census.
  EXPECT_THAT(test_support::capture_stderr(
                  [&] { print_warnings(settle_killed_runs(runtime_, work_, 4242, SettleTime::after_run)); }),
              HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git.kiv-quarantined-1/config"));
}

TEST_F(SettleKilledRunsTest, WhatWasMadeAfterTheKilledRunsContainerEndedIsLeftAlone) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
  make_repository(work_ / "planted");
  struct statx status {};
  ASSERT_EQ(statx(AT_FDCWD, (work_ / "planted/.git").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status), 0);
  // Not every file system records a birth time. The mask says whether the field was filled in, and
  // without it the times below would mean nothing.
  ASSERT_TRUE(status.stx_mask & STATX_BTIME);
  // The planted repository's own birth time serves as the moment the container ended. It falls
  // exactly on the boundary, and must still count as made during the run.
  const FileTime ended{status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
  const fs::path ended_file = runtime_ / ("kiv-run-ended." + std::to_string(static_cast<long>(gone)));
  // Seconds and nanoseconds are written as two plain decimal numbers with a space between. Five
  // nanoseconds are written as "5", not as a padded fraction.
  write_text(ended_file, std::to_string(ended.seconds) + " " + std::to_string(ended.nanoseconds) + "\n", 0600);
  // The container is still being removed: a noted end needs no wait.
  fs::create_directory(runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone))));
  // The clock has to be past `ended` before the user's clone is made; with an equal birth time the
  // clone would be taken for the sandbox's.
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > ended; }));
  make_repository(work_ / "cloned-by-the-user");

  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed, HasSubstr((work_ / "planted/.git").string() + " appeared in the workspace"));
  EXPECT_THAT(printed, Not(HasSubstr("cloned-by-the-user")));
  EXPECT_TRUE(fs::exists(work_ / "cloned-by-the-user/.git/config"));
  EXPECT_FALSE(fs::exists(killed));
  // The noted end has served its purpose once the record is settled, and goes with it.
  EXPECT_FALSE(fs::exists(ended_file));
}

TEST_F(SettleKilledRunsTest, ARecordThatCannotBeReadIsSaidAndSettledAgainstTheLastCensusKept) {
  make_repository(work_ / "users-own");
  // This census knows work_ and users-own but not `planted`, which is made next. With the run's
  // own record unreadable, it is what decides which repositories are new.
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
  // The unreadable record is removed as well; left there, it would bring the same warning in every
  // later run.
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(work_ / "users-own/.git/config"));
  EXPECT_TRUE(fs::exists(work_ / ".git/config"));
}

TEST_F(SettleKilledRunsTest, WithoutACensusKeptAnUnreadableRecordLeavesOnlyTheWorkspacesOwnGitDirectory) {
  make_repository(work_ / "nested");
  // The record is empty and no census was kept, so there is nothing to compare with. `nested` is
  // then reported as having appeared, although no run made it, and the workspace's own .git is the
  // one left in place.
  write_text(runtime_ / (git_census_record_prefix(work_) +
                         std::to_string(static_cast<long>(test_support::ended_process_id()))),
             "", 0600);
  const std::string printed =
      test_support::capture_stderr([&] { print_warnings(settle_killed_runs(runtime_, work_, 4242)); });
  EXPECT_THAT(printed, HasSubstr((work_ / "nested/.git").string() + " appeared in the workspace"));
  EXPECT_TRUE(fs::exists(work_ / ".git/config"));
}

/// The record a warden notes of the workspace's index, refused for a gitlink at ".", before it
/// acts on it; killed there, it did nothing more.
IndexRepairRecord noted_before_acting(const fs::path& work) {
  struct stat directory {};
  struct stat index {};
  EXPECT_EQ(stat((work / ".git").c_str(), &directory), 0);
  // lstat takes the entry at that name itself, so a link standing there would be recorded as the
  // link and not as its target.
  EXPECT_EQ(lstat((work / ".git/index").c_str(), &index), 0);
  IndexRepairRecord record;
  record.id = IndexRepairJournal::new_id();
  record.git_directory = work / ".git";
  // Device and inode number say which directory and which index were meant, even if something else
  // stands at those paths when the next run reads the record.
  record.git_directory_identity = FileKey{directory.st_dev, directory.st_ino};
  record.workspace = work;
  record.work_tree = work;
  record.refused_file = FileKey{index.st_dev, index.st_ino};
  // The warning expected after the repair says that kiv stopped the sandbox. The run that finishes
  // the repair did not do so itself and can know it only from this field.
  record.sandbox_stopped = true;
  record.refused = {"."};
  return record;
}

TEST_F(SettleKilledRunsTest, AnIndexAKilledRunWasRepairingIsFinishedByTheNextRun) {
  for (const bool census : {true, false}) {
    SCOPED_TRACE(census ? "killed while its sandbox ran" : "killed before its run");
    const pid_t gone = test_support::ended_process_id();
    // In the second round there is no census record, so the repair journal alone has to be enough
    // for the next run to find the work left undone.
    if (census) record(GitCensusRoots{work_, std::nullopt, std::nullopt}, gone);
    const std::string hostile = test_support::index_with_gitlinks(work_, root_ / "index-copy", {"."});
    write_text(work_ / ".git/index", hostile);
    // The note takes the inode of the index as it stands, so the index with the "." entry has to
    // be written before this call.
    IndexRepairJournal(runtime_, static_cast<std::uint32_t>(gone)).note(noted_before_acting(work_));
    const fs::path journal = runtime_ / ("kiv-index-repairs." + std::to_string(static_cast<long>(gone)));
    ASSERT_TRUE(fs::exists(journal));

    const Warnings settled = settle_killed_runs(runtime_, work_, 4242);
    // Both rounds use the same repository. The first leaves index.kiv-quarantined-1 behind, so the
    // second has to take the next free number, 2, and not overwrite it.
    const std::string aside = census ? "index.kiv-quarantined-1" : "index.kiv-quarantined-2";
    EXPECT_EQ(settled.lines,
              std::vector<std::string>{
                  "warning: the git index " + (work_ / ".git/index").string() +
                  " names a submodule at \".\", a path git itself never writes and that would make git enter it "
                  "without end; kiv stopped the sandbox, wrote the index again without that entry and put it in "
                  "place of the one it moved to " +
                  (work_ / ".git" / aside).string() + ", so what was staged in " + work_.string() + " is as it was"});
    // The refused index is kept byte for byte under its new name, while git, reading the one put
    // in its place, lists no gitlink.
    EXPECT_EQ(test_support::read_text(work_ / ".git" / aside), hostile);
    EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal));
  }
}

TEST_F(SettleKilledRunsTest, AnIndexKivWritesAfterARunGetsTheLookTheSandboxsWritesGet) {
  // The user's submodule, not checked out, 11 levels down: past the walk's depth.
  const std::string deep = "a/b/c/d/e/f/g/h/i/j/k/deep";
  // Mode 160000 marks a gitlink, an index entry that names a commit of another repository. Git
  // does not need to have that commit, so an invented id of 40 digits will do.
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111," + deep});
  const GitCensus before = take_git_census(GitCensusRoots{work_, std::nullopt, std::nullopt});
  // The sandbox makes a repository there that runs its monitor, and names "." in the index.
  make_repository(work_ / deep);
  // Git runs the program core.fsmonitor names when it refreshes an index. The file monitor-ran
  // therefore appears as soon as git uses the configuration of the repository at `deep`.
  write_text(root_ / "monitor", "#!/bin/sh\ntouch '" + (root_ / "monitor-ran").string() + "'\n", 0755);
  git(work_ / deep, {"config", "core.fsmonitor", (root_ / "monitor").string()});
  // Adds "." to what the index already names, so the user's gitlink at `deep` is still in it and
  // has to survive the repair.
  write_text(work_ / ".git/index", test_support::index_with_gitlinks(work_, root_ / "index-copy", {"."}));

  // No watch is passed, so the look has the census and the index to go by. The walk does not reach
  // `deep`; the gitlink that names it does.
  const Warnings look = look_after_git_run(nullptr, before, false, runtime_, 4242, {});
  EXPECT_THAT(look.lines, ::testing::Contains(HasSubstr("kiv wrote the index again without that entry and put it in "
                                                        "place of the one it moved to")));
  EXPECT_THAT(look.lines, ::testing::Contains(HasSubstr("the git repository " + (work_ / deep / ".git").string() +
                                                        " appeared in the workspace during the run")));
  // The user's gitlink is kept, and the repository the sandbox made at its place is set aside.
  EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{deep});
  EXPECT_TRUE(fs::exists(work_ / deep / ".git.kiv-quarantined-1/config"));
  EXPECT_FALSE(fs::exists(work_ / deep / ".git"));
  (void)run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
  // git status also enters checked-out submodules. Had `deep` still been a repository, its monitor
  // would have run and left this file.
  EXPECT_FALSE(fs::exists(root_ / "monitor-ran"));
}

/// A watch that holds the git directories `paths` open, as a run holds those it protects.
std::shared_ptr<GitMetadataWatch> holding(const std::vector<fs::path>& paths) {
  // An open descriptor stays with its directory when that is renamed, which is how a repository
  // that was moved can be found again. The paths have to exist when this is called.
  auto watch = std::make_shared<GitMetadataWatch>();
  for (const fs::path& path : paths) {
    GitMetadataWatch::Directory directory;
    directory.fd = UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    directory.path = path;
    watch->directories.push_back(std::move(directory));
  }
  return watch;
}

TEST_F(SettleKilledRunsTest, AUsersRepositoryRenamedAwayIsPutBackWholeOnceWhatStandsAtItsPlaceIsSetAside) {
  make_repository(work_ / "clone");
  write_text(work_ / "clone/.git/hooks/post-checkout", "#!/bin/sh\n", 0755);
  const std::string config = test_support::read_text(work_ / "clone/.git/config");
  // Opened before the rename: afterwards the same path would lead to the repository built in its
  // place.
  const auto watch = holding({work_ / ".git", work_ / "clone/.git"});
  const GitCensus before = take_git_census(GitCensusRoots{work_, std::nullopt, std::nullopt});
  // Renamed away, into a place the census walks and into one it does not, and rebuilt.
  fs::create_directories(work_ / "stash");
  fs::rename(work_ / "clone/.git", work_ / "stash/.git");
  make_repository(work_ / "clone");

  Warnings look = look_after_git_run(watch.get(), before, false, runtime_, 4242, {}, {});
  // The order of the warnings is the order of the work: the new repository has to leave the name
  // clone/.git before the old one can be renamed back to it.
  EXPECT_EQ(look.lines,
            (std::vector<std::string>{
                "warning: the git repository " + (work_ / "clone/.git").string() +
                    " appeared in the workspace during the run (the sandbox's or another program's); kiv moved it to " +
                    (work_ / "clone/.git.kiv-quarantined-1").string() + ", where git never looks for a repository",
                "warning: the git repository " + (work_ / "clone/.git").string() +
                    ", which was there before the run, was renamed to " + (work_ / "stash/.git").string() +
                    " during the run (the sandbox's doing or another program's); kiv put it back"}));
  // Put back as it was: nothing of it renamed inside.
  EXPECT_EQ(test_support::read_text(work_ / "clone/.git/config"), config);
  EXPECT_TRUE(fs::exists(work_ / "clone/.git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(work_ / "stash/.git"));
}

TEST_F(SettleKilledRunsTest, AUsersRepositoryThatCannotBePutBackIsNamedAsTheirsWithTheCommand) {
  make_repository(work_ / "clone");
  const auto watch = holding({work_ / "clone/.git"});
  const GitCensus before = take_git_census(GitCensusRoots{work_, std::nullopt, std::nullopt});
  fs::create_directories(work_ / "stash 'x'");
  fs::rename(work_ / "clone/.git", work_ / "stash 'x'/kept");
  // Where it was is no directory now.
  fs::remove_all(work_ / "clone");
  // With a regular file at `clone` there is no directory for .git to return to, so the rename back
  // has to fail.
  write_text(work_ / "clone", "a file\n");

  Warnings look = look_after_git_run(watch.get(), before, false, runtime_, 4242, {}, {});
  ASSERT_EQ(look.lines.size(), 1u) << ::testing::PrintToString(look.lines);
  EXPECT_THAT(look.lines[0],
              HasSubstr(" during the run (the sandbox's doing or another program's), and kiv could not put it back ("));
  // The space and the quotes in the name try the quoting of the command. Inside single quotes,
  // each ' is written as '\'', so stash 'x' becomes stash '\''x'\''. The second path needs no
  // quotes and has none.
  EXPECT_THAT(look.lines[0], HasSubstr("): it is yours, and `mv -T '" + (work_ / "stash '\\''x'\\''/kept").string() +
                                       "' " + (work_ / "clone/.git").string() +
                                       "` puts it back once nothing else stands there"));
  EXPECT_TRUE(fs::exists(work_ / "stash 'x'/kept/config"));
  // Known to be the user's, the repository is not set aside where it lies now, so its
  // configuration keeps its name.
  EXPECT_FALSE(fs::exists(work_ / "stash 'x'/kept/config.kiv-quarantined-1"));
  EXPECT_TRUE(fs::is_regular_file(work_ / "clone"));
}

TEST_F(SettleKilledRunsTest, EveryGitDirectoryTheCensusFoundIsForThePlanWhateverItsNameButWhatKivSetAside) {
  git(root_, {"init", "-q", "--bare", (work_ / "bare.git").string()});
  fs::create_directories(work_ / ".stash");
  // sep/.git becomes a file that names .stash/sep.git, so the git directory itself has neither the
  // usual name nor the usual place.
  git(root_, {"init", "-q", "--separate-git-dir", (work_ / ".stash/sep.git").string(), (work_ / "sep").string()});
  make_repository(work_ / "clone");
  // A ".git" link into the workspace, as some tools lay checkouts out, to a git directory deeper
  // than the walk goes; and one to a git directory outside it, which no mount may show.
  git(root_, {"init", "-q", "--bare", (work_ / "d1/d2/d3/linked").string()});
  fs::create_directories(work_ / "checkout");
  fs::create_directory_symlink("../d1/d2/d3/linked", work_ / "checkout/.git");
  git(root_, {"init", "-q", "--bare", (root_ / "outside.git").string()});
  fs::create_directories(work_ / "away");
  fs::create_directory_symlink(root_ / "outside.git", work_ / "away/.git");
  // What kiv set aside, and a ".git" file that leads to it or to nothing.
  git(root_, {"init", "-q", "--bare", (work_ / "old/.git.kiv-quarantined-1").string()});
  write_text(work_ / "old/.git", "gitdir: .git.kiv-quarantined-1\n");
  write_text(work_ / "gone/.git", "gitdir: ../nowhere\n");

  // With a depth of 2 the walk does not get down to d1/d2/d3/linked. That it is found all the same
  // shows that the .git link in `checkout` was followed.
  const GitCensus census = take_git_census_since(GitCensusRoots{work_, std::nullopt, std::nullopt}, nullptr,
                                                 GitCensusBounds{2, 200000});
  const std::vector<fs::path> found = found_git_directories(census);
  // The workspace's own git directory has to come first. No order is expected of the others, so a
  // sorted copy is compared.
  EXPECT_EQ(found.front(), work_ / ".git");
  std::vector<fs::path> sorted = found;
  std::sort(sorted.begin(), sorted.end());
  // Six are left. old/.git.kiv-quarantined-1 is a complete bare repository but is missing from the
  // list because of its name, and gone/.git adds nothing because its target does not exist.
  EXPECT_EQ(sorted, (std::vector<fs::path>{root_ / "outside.git", work_ / ".git", work_ / ".stash/sep.git",
                                           work_ / "bare.git", work_ / "clone/.git", work_ / "d1/d2/d3/linked"}));
}

}  // namespace
}  // namespace kiv
