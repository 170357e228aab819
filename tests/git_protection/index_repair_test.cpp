/*
 * Drives the repair of a git index that names submodules git must not enter, using real
 * repositories and the real git. Many tests write a prepared index over the workspace's own, call
 * `replace_refused_index`, which acts at once and returns a record, and then
 * `finish_index_repair`, which completes the work from that record and returns the warning. Others
 * start from a record filled in by hand, as a kill would leave it, or go through the census and
 * `quarantine_created`. Where the status is compared, it is taken before the prepared index goes
 * in, since git could recurse without end on that one.
 */
#include "git_protection/index_repair.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "census_test_workspace.h"
#include "git_protection/linked_places.h"
#include "git_protection/set_aside.h"
#include "support/hand_made_index.h"
#include "util/shell_quote.h"
#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv::census_test {
namespace {

using test_support::read_text;
using ::testing::HasSubstr;

// Twelve components down, which puts it past the depth the walk after a run reaches. A repository
// planted here is therefore known only through the gitlink that names it.
constexpr std::string_view DEEP = "a/b/c/d/e/f/g/h/i/j/k/deep";

// Uses lstat, so a symbolic link yields its own identity and not its target's; the test of a
// linked set-aside name depends on that. If lstat fails the test is marked failed but goes on,
// with the zeroed device and inode.
FileKey identity_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return FileKey{status.st_dev, status.st_ino};
}

/// A workspace whose index holds what a user stages: a conflict, a new file and a change.
class IndexRepairTest : public CensusWorkspaceTest {
 protected:
  // Leaves three kinds of staging for the repair to preserve: `shared.txt` unmerged (`UU` in the
  // status), `new.txt` added and `kept.txt` changed. Both branches change the one line of
  // `shared.txt` from the same base commit, which is what makes the merge stop.
  IndexRepairTest() {
    write_text(work_ / "shared.txt", "base\n");
    write_text(work_ / "kept.txt", "kept\n");
    git(work_, {"add", "shared.txt", "kept.txt"});
    git(work_, {"commit", "-q", "-m", "base"});
    git(work_, {"checkout", "-q", "-b", "side"});
    write_text(work_ / "shared.txt", "side\n");
    git(work_, {"commit", "-q", "-a", "-m", "side"});
    git(work_, {"checkout", "-q", "main"});
    write_text(work_ / "shared.txt", "main\n");
    git(work_, {"commit", "-q", "-a", "-m", "main"});
    // The merge stops on the conflict: git's exit is not a failure here.
    (void)run_captured({"git", "-C", work_.string(), "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                        "merge", "-q", "side"});
    // Staged only after the merge, because git refuses to start a merge while the index already
    // differs from HEAD.
    write_text(work_ / "new.txt", "new\n");
    write_text(work_ / "kept.txt", "kept, changed\n");
    git(work_, {"add", "new.txt", "kept.txt"});
  }

  fs::path git_directory() const { return work_ / ".git"; }

  /// `git status --porcelain` in the workspace, allowed 200 processes as a recursion into
  /// itself would exhaust, and a few seconds; nothing when it does not end normally.
  std::optional<std::string> bounded_status() const {
    CaptureOptions options;
    options.new_process_group = true;
    options.timeout = std::chrono::seconds(20);
    // The path travels as `$1` and the word `status` fills `$0`, so a workspace path with spaces
    // or quotes needs no escaping inside the script.
    auto status = run_captured(
        {"bash", "-c", "ulimit -u 200 && exec git -C \"$1\" status --porcelain", "status", work_.string()}, options);
    if (!status || status->timed_out || !status->status.success()) return std::nullopt;
    return status->stdout_text;
  }

  /// The workspace's index with a gitlink at each of `paths` added beside what is staged.
  std::string index_with_gitlinks(const std::vector<std::string>& paths) const {
    // Only bytes come back; the caller writes them over `.git/index`. They start from the index as
    // it stands at the call, so whatever staging a test wants carried along must be done first. An
    // empty result marks the test failed without stopping it.
    std::string index = test_support::index_with_gitlinks(work_, root_ / "index-copy", paths);
    EXPECT_FALSE(index.empty());
    return index;
  }

  /// The refusal of the workspace's index, as the look after a run or the watch makes it.
  RefusedIndex refusal(const UniqueFd& directory, KeepGitlink keep = {}) const {
    // The descriptor is borrowed: `directory` has to stay open until the refusal has been used.
    // Fields not set here, such as `at_once`, `before_run` and `gitlinks`, keep their defaults,
    // and a test changes those its scenario needs. Without a `keep` argument the function in it is
    // empty.
    RefusedIndex index;
    index.git_directory_fd = directory.get();
    index.git_directory = git_directory();
    index.workspace = work_;
    index.work_tree = work_;
    index.keep = std::move(keep);
    return index;
  }

  // The caller owns the descriptor and must hold it in a variable, since `refusal` copies only its
  // number.
  UniqueFd open_git_directory() const {
    UniqueFd directory(open(git_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(directory);
    return directory;
  }

  /// The record `replace_refused_index` would start for the index in place, before any act.
  IndexRepairRecord noted_record(const std::vector<std::string>& refused) const {
    // Has to be called while an index is in place, because `refused_file` is read from it. A later
    // rename does not spoil the record: device and inode stay with the file, so the identity then
    // matches it under its new name.
    IndexRepairRecord record;
    record.id = IndexRepairJournal::new_id();
    record.git_directory = git_directory();
    record.git_directory_identity = identity_of(git_directory());
    record.workspace = work_;
    record.work_tree = work_;
    record.refused_file = identity_of(git_directory() / "index");
    record.refused = refused;
    return record;
  }

  /// The command a warning gives to bring the staging back.
  static std::string command_in(const std::string& warning) {
    // Cuts out what lies between the two markers; the 5 is the length of "run: ". From "run: X
    // (copying the file back" it returns "X". A warning lacking either marker gives an empty
    // string, which is why the test of an index left in place builds its expected command itself.
    const std::size_t from = warning.find("run: ");
    const std::size_t to = warning.find(" (copying the file back");
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    return warning.substr(from + 5, to - from - 5);
  }

  /// Runs `command` as a POSIX shell runs it, with as few processes as a recursion would
  /// exhaust.
  static CapturedOutput run_command(const std::string& command) {
    // Two shells are needed: bash lowers the process limit and then becomes `sh`, which inherits
    // the limit and interprets the command. The command is handed over as `$1`, so its own quoting
    // is parsed once, by `sh`, as it would be when a user pastes it.
    CaptureOptions bounded;
    bounded.new_process_group = true;
    bounded.timeout = std::chrono::seconds(20);
    auto ran = run_captured({"bash", "-c", "ulimit -u 200 && exec sh -c \"$1\"", "restore", command}, bounded);
    EXPECT_TRUE(ran.has_value());
    return ran ? *ran : CapturedOutput{};
  }

  // The whole sentence for a full repair, compared by equality, so an extra remark or a missing
  // one fails the test as well. It applies where the refused gitlink alone was dropped and the
  // index was exchanged for its repair.
  std::string repaired_warning(const std::string& gitlink, const std::string& set_aside) const {
    return "the git index " + git_directory().string() + "/index names a submodule at \"" + gitlink +
           "\", a path git itself never writes and that would make git enter it without end; kiv wrote the index "
           "again without that entry and put it in place of the one it moved to " +
           (git_directory() / set_aside).string() + ", so what was staged in " + work_.string() + " is as it was";
  }
};

/// How many times a writer synchronised something to disk.
std::atomic<int> repair_syncs = 0;

// Reports success, as fsync does with 0, without touching the disk. The count alone tells whether
// the code under test asked for a sync.
int counting_repair_sync(int) {
  ++repair_syncs;
  return 0;
}

// Runs four rounds, two timings by two gitlink paths. Each round checks what git lists, that the
// status equals the one taken at the start, and that the refused index survives byte for byte
// under the set-aside name.
TEST_F(IndexRepairTest, ARefusedIndexIsReplacedByItsRepairInOneExchangeAndTheStagingIsAsItWas) {
  const std::optional<std::string> staged = bounded_status();
  ASSERT_TRUE(staged.has_value());
  ASSERT_THAT(*staged, HasSubstr("UU shared.txt"));
  const std::string users_index = read_text(git_directory() / "index");
  for (const bool at_once : {false, true}) {
    for (const std::string path : {".", "a/../b"}) {
      SCOPED_TRACE(std::string(at_once ? "while the sandbox runs" : "after the run") + ", gitlink \"" + path + "\"");
      // Puts the user's index back before the gitlink is added, since the next call builds on the
      // index in place and the previous round left a repaired one there.
      write_text(git_directory() / "index", users_index);
      const std::string index = index_with_gitlinks({path});
      write_text(git_directory() / "index", index);
      // Shows that git does read the planted entry. Without this the empty list after the repair
      // would prove nothing.
      ASSERT_THAT(*test_support::gitlinks_git_lists(work_), ::testing::Contains(path));
      const UniqueFd directory = open_git_directory();
      IndexRepairJournal journal;
      RefusedIndex refused = refusal(directory);
      refused.at_once = at_once;

      repair_syncs = 0;
      IndexRepairRecord record;
      {
        // The counter covers `replace_refused_index` alone. Whatever `finish_index_repair` does
        // further down lies outside the block, so the zero expected while the sandbox runs speaks
        // of the first step only.
        ScopedSyncCall counting(counting_repair_sync);
        record = replace_refused_index(refused, journal);
      }
      // While the sandbox runs nothing waits for the disk; after it, the repair is made to last.
      if (at_once) {
        EXPECT_EQ(repair_syncs, 0);
      } else {
        EXPECT_GT(repair_syncs, 0);
      }
      EXPECT_EQ(record.set_aside_name, "index.kiv-quarantined-1");
      EXPECT_EQ(record.refused, std::vector<std::string>{path});
      EXPECT_EQ(finish_index_repair(record, journal), repaired_warning(path, "index.kiv-quarantined-1"));
      ASSERT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
      EXPECT_EQ(bounded_status(), staged);
      EXPECT_EQ(read_text(git_directory() / "index.kiv-quarantined-1"), index);
      // Nothing of kiv's is left beside them.
      for (const auto& entry : fs::directory_iterator(git_directory())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-tmp-")) << entry.path();
      }
      EXPECT_FALSE(fs::exists(git_directory() / "index.kiv-quarantined-2"));
      // Frees the number 1, which the next round expects to be given again.
      fs::remove(git_directory() / "index.kiv-quarantined-1");
    }
  }
}

// The cases put into the index things that git itself would lose when writing it again from its
// entries. The same full-repair warning is expected for all three, which shows that they go
// through the direct replacement and not through the path that moves the index aside.
TEST_F(IndexRepairTest, KivWritesAgainWhatGitWouldNotKeepTheFlagsAsTheyWere) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work)> before;  ///< on the user's index, before the gitlinks
  };
  const std::vector<Case> cases = {
      {"a conflict resolved: the record of it goes, the resolution stays",
       [](const fs::path& work) {
         write_text(work / "shared.txt", "resolved\n");
         git(work, {"add", "shared.txt"});
       }},
      {"a file marked skip-worktree",
       [](const fs::path& work) {
         git(work, {"update-index", "--skip-worktree", "kept.txt"});
       }},
      {"a file added with intent to add",
       [](const fs::path& work) {
         write_text(work / "later.txt", "later\n");
         git(work, {"add", "--intent-to-add", "later.txt"});
       }},
  };
  const std::string users_index = read_text(git_directory() / "index");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    write_text(git_directory() / "index", users_index);
    c.before(work_);
    const std::optional<std::string> staged = bounded_status();
    ASSERT_TRUE(staged.has_value());
    // Taken before the gitlink goes in, which would otherwise be listed too. `ls-files -v` marks a
    // skip-worktree file with an `S`, a flag the status does not show, so the status comparison
    // alone could miss its loss.
    auto flags = run_captured({"git", "-C", work_.string(), "ls-files", "-v"});
    ASSERT_TRUE(flags && flags->status.success());
    write_text(git_directory() / "index", index_with_gitlinks({"."}));
    const UniqueFd directory = open_git_directory();
    IndexRepairJournal journal;

    const IndexRepairRecord record = replace_refused_index(refusal(directory), journal);
    EXPECT_EQ(finish_index_repair(record, journal), repaired_warning(".", "index.kiv-quarantined-1"));
    EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    EXPECT_EQ(bounded_status(), staged);
    auto flags_now = run_captured({"git", "-C", work_.string(), "ls-files", "-v"});
    ASSERT_TRUE(flags_now && flags_now->status.success());
    EXPECT_EQ(flags_now->stdout_text, flags->stdout_text);
    fs::remove(git_directory() / "index.kiv-quarantined-1");
  }
}

// Shows the two-step path. The first call only moves the split index away and notes why; the
// second, with the sandbox gone, has git write it again. In between there is no index at all in
// the git directory.
TEST_F(IndexRepairTest, WhileTheSandboxRunsAnIndexKivDoesNotWriteItselfIsMovedAsideAtOnceAndWrittenAfterTheRun) {
  // At 100 percent git does not write a new shared index however many entries change, so the index
  // stays split through the commands that follow.
  git(work_, {"config", "splitIndex.maxPercentChange", "100"});
  git(work_, {"update-index", "--split-index"});
  const std::optional<std::string> staged = bounded_status();
  ASSERT_TRUE(staged.has_value());
  const std::string index = index_with_gitlinks({"."});
  write_text(git_directory() / "index", index);
  const UniqueFd directory = open_git_directory();
  IndexRepairJournal journal;
  RefusedIndex refused = refusal(directory);
  // With `at_once` set, the repair may not wait for git to rewrite the index. `sandbox_stopped` is
  // what makes the final warning say that kiv stopped the sandbox before the move.
  refused.at_once = true;
  refused.sandbox_stopped = true;
  refused.gitlinks = {"."};

  const IndexRepairRecord record = replace_refused_index(refused, journal);
  EXPECT_EQ(record.not_at_once, "it is a split index (some of its entries lie in a shared index)");
  EXPECT_FALSE(fs::exists(git_directory() / "index"));
  const fs::path aside = git_directory() / "index.kiv-quarantined-1";
  EXPECT_EQ(read_text(aside), index);
  // The record is in the journal before the second step begins, so a process that starts after a
  // kill at this point would still find it there.
  EXPECT_EQ(journal.records(), std::vector<IndexRepairRecord>{record});

  // After the run, git writes it again.
  EXPECT_EQ(finish_index_repair(record, journal),
            "the git index " + git_directory().string() +
                "/index names a submodule at \".\", a path git itself never writes and that would make git enter it "
                "without end; kiv stopped the sandbox and moved it to " +
                aside.string() +
                " (it could not write the index again at once: it is a split index (some of its entries lie in a "
                "shared index)) and then wrote the index again without that entry, so what was staged in " +
                work_.string() + " is as it was");
  EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
  EXPECT_EQ(bounded_status(), staged);
}

// Three gitlinks meet three fates: "." is refused for its path, "users/sub" is kept because the
// predicate accepts it, and the deep one is left out because the predicate does not. The last is
// named in the warning, as the staging comes back without it.
TEST_F(IndexRepairTest, OnlyTheGitlinksTheUserHadOrKivFollowedAreWrittenAgainAndTheRestAreNamed) {
  plant_repository(work_ / std::string(DEEP));
  const std::string index = index_with_gitlinks({".", "users/sub", std::string(DEEP)});
  write_text(git_directory() / "index", index);
  const UniqueFd directory = open_git_directory();
  IndexRepairJournal journal;
  const IndexRepairRecord record = replace_refused_index(
      refusal(directory, [](const std::string& gitlink) { return gitlink == "users/sub"; }), journal);
  EXPECT_EQ(record.kept, std::vector<std::string>{"users/sub"});
  EXPECT_EQ(record.left_out, std::vector<std::string>{std::string(DEEP)});

  EXPECT_EQ(finish_index_repair(record, journal),
            "the git index " + git_directory().string() +
                "/index names a submodule at \".\", a path git itself never writes and that would make git enter it "
                "without end; kiv wrote the index again without that entry and without the submodule at \"" +
                std::string(DEEP) +
                "\", which kiv neither found in an index before the run nor followed, and put it in place of the one "
                "it moved to " +
                (git_directory() / "index.kiv-quarantined-1").string() + ", so what was staged in " + work_.string() +
                " is as it was but for that submodule: look at it before you add it again");
  EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{"users/sub"});
  EXPECT_FALSE(status_runs_the_monitor());
}

// Neither writer will do here: kiv's own declines a split index, and git's would lose something
// the index holds. The refused file therefore stays aside with no index in its place, and the user
// gets a command to run, which the test then runs to see that it works.
TEST_F(IndexRepairTest, AnIndexKivCannotWriteAgainAtOnceIsMovedAsideAndTheWarningGivesTheCommand) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work)> before;  ///< on the user's index, before the gitlinks
    // Part of the reason expected twice: in the record's `not_at_once` and again in the final
    // warning.
    std::string why;
  };
  // kiv's writer declines a split index; git would drop what these hold.
  const auto split = [](const fs::path& work) {
    git(work, {"config", "splitIndex.maxPercentChange", "100"});
    git(work, {"update-index", "--split-index"});
  };
  const std::vector<Case> cases = {
      {"a split index with a conflict resolved: git would drop the record of it",
       [&](const fs::path& work) {
         split(work);
         write_text(work / "shared.txt", "resolved\n");
         git(work, {"add", "shared.txt"});
       },
       "it records conflicts that were resolved, which git would not keep"},
      {"a split index with a file marked skip-worktree: git would drop the flag",
       [&](const fs::path& work) {
         split(work);
         git(work, {"update-index", "--skip-worktree", "kept.txt"});
       },
       "git would not keep the entry \"kept.txt\" as it is"},
  };
  plant_repository(work_ / std::string(DEEP));
  // Read before any case splits the index, so that writing it back at the start of a round also
  // undoes the split made by the round before.
  const std::string users_index = read_text(git_directory() / "index");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    write_text(git_directory() / "index", users_index);
    c.before(work_);
    // Taken after the case has altered the index, because this is the staging the command has to
    // bring back.
    const std::optional<std::string> staged = bounded_status();
    ASSERT_TRUE(staged.has_value());
    const std::string index = index_with_gitlinks({".", std::string(DEEP)});
    write_text(git_directory() / "index", index);
    const UniqueFd directory = open_git_directory();
    IndexRepairJournal journal;
    // The predicate refuses every gitlink, so the deep one is left out. It has to appear both in
    // the warning and among the paths the command drops, while "." is handled as a path git never
    // writes.
    RefusedIndex refused = refusal(directory, [](const std::string&) { return false; });
    refused.gitlinks = {".", std::string(DEEP)};

    const IndexRepairRecord record = replace_refused_index(refused, journal);
    EXPECT_THAT(record.not_at_once, HasSubstr(c.why));
    EXPECT_FALSE(fs::exists(git_directory() / "index"));
    const std::string warning = finish_index_repair(record, journal).value_or("");
    EXPECT_THAT(warning, HasSubstr("; kiv moved it to " + git_directory().string() +
                                   "/index.kiv-quarantined-1; that file keeps what was staged in " + work_.string() +
                                   ", but kiv did not write the index again without that entry and without the "
                                   "submodule at \"" +
                                   std::string(DEEP) +
                                   "\", which kiv neither found in an index before the run nor "
                                   "followed (" +
                                   c.why));
    // The second step must not put anything in place either: until the command is run, the
    // set-aside file is the only copy of the staging.
    EXPECT_FALSE(fs::exists(git_directory() / "index"));
    EXPECT_EQ(command_in(warning),
              index_restoring_command(git_directory(), "index.kiv-quarantined-1", {std::string(DEEP)}));

    const CapturedOutput ran = run_command(command_in(warning));
    ASSERT_FALSE(ran.timed_out);
    ASSERT_TRUE(ran.status.success()) << ran.stderr_text;
    // git refuses the entry at "." as it lists a split index (which merges its own part into
    // the shared one entry by entry) or as it writes the index again.
    EXPECT_THAT(ran.stderr_text, ::testing::AnyOf(HasSubstr("Ignoring path ."), HasSubstr("invalid path '.'")));
    ASSERT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    // The status matches although git has dropped the resolved-conflict record or the
    // skip-worktree flag, since neither shows in it. That loss is why kiv leaves running the
    // command to the user.
    EXPECT_EQ(bounded_status(), staged);
    EXPECT_FALSE(status_runs_the_monitor());
    fs::remove(git_directory() / "index.kiv-quarantined-1");
  }
}

// Before a run, with `move_unrepaired` off, an index that cannot be repaired is not moved. The
// file is compared after both calls, since either of them could have changed it, and the command
// then names `index` itself as the file to read.
TEST_F(IndexRepairTest, BeforeARunAnIndexKivCannotWriteAgainStaysWhereItIsWithTheCommand) {
  git(work_, {"config", "splitIndex.maxPercentChange", "100"});
  git(work_, {"update-index", "--split-index"});
  write_text(work_ / "shared.txt", "resolved\n");
  git(work_, {"add", "shared.txt"});
  const std::optional<std::string> staged = bounded_status();
  const std::string index = index_with_gitlinks({"."});
  write_text(git_directory() / "index", index);
  const UniqueFd directory = open_git_directory();
  IndexRepairJournal journal;
  RefusedIndex refused = refusal(directory);
  refused.before_run = true;
  refused.move_unrepaired = false;

  const IndexRepairRecord record = replace_refused_index(refused, journal);
  EXPECT_EQ(read_text(git_directory() / "index"), index);
  const std::string warning = finish_index_repair(record, journal).value_or("");
  // The third argument lists submodules to leave out. It is empty here, as "." is the only gitlink
  // in the index.
  const std::string command = index_restoring_command(git_directory(), "index", {});
  EXPECT_EQ(warning, "the git index " + git_directory().string() +
                         "/index names a submodule at \".\", a path git itself never writes and that would make git "
                         "enter it without end; kiv could not write the index again without that entry (it records "
                         "conflicts that were resolved, which git would not keep): to do so before you use git in " +
                         work_.string() + ", run: " + command);
  EXPECT_EQ(read_text(git_directory() / "index"), index);
  const CapturedOutput ran = run_command(command);
  ASSERT_TRUE(ran.status.success()) << ran.stderr_text;
  EXPECT_EQ(bounded_status(), staged);
}

// Replays a kill at several points by shaping the git directory and the record by hand, then
// finishing from that record. Wherever the kill fell, the refused index has to end up under the
// first set-aside name, with the staging back in place.
TEST_F(IndexRepairTest, WhatAKillCutShortIsFinishedFromTheRecord) {
  const std::optional<std::string> staged = bounded_status();
  ASSERT_TRUE(staged.has_value());
  const std::string users_index = read_text(git_directory() / "index");
  const std::string hostile = index_with_gitlinks({"."});
  const fs::path aside = git_directory() / "index.kiv-quarantined-1";
  struct Case {
    const char* description;
    /// Leaves the git directory as the kill did; the record as it was last noted.
    std::function<void(IndexRepairRecord& record)> cut;
    // The exact warning expected. It depends on how far the work had got: an index already moved
    // aside is reported as moved and then written again, not as exchanged.
    std::string said;
  };
  const std::string moved_then_written =
      "the git index " + git_directory().string() +
      "/index names a submodule at \".\", a path git itself never writes and that would make git enter it without "
      "end; kiv moved it to " +
      aside.string() +
      " (it could not write the index again at once: it is a split index (some of its entries lie in a shared "
      "index)) and then wrote the index "
      "again without that entry, so what was staged in " +
      work_.string() + " is as it was";
  const std::vector<Case> cases = {
      {"noted, nothing done yet", [](IndexRepairRecord&) {}, repaired_warning(".", "index.kiv-quarantined-1")},
      {"the repair written beside the index, not yet exchanged",
       [&](IndexRepairRecord& record) {
         write_text(aside, users_index);
         record.repair = identity_of(aside);
       },
       repaired_warning(".", "index.kiv-quarantined-1")},
      {"the index moved aside alone",
       [&](IndexRepairRecord& record) {
         record.not_at_once = "it is a split index (some of its entries lie in a shared index)";
         fs::rename(git_directory() / "index", aside);
         record.set_aside_name = "index.kiv-quarantined-1";
       },
       moved_then_written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    write_text(git_directory() / "index", hostile);
    // Must come after the refused index is written and before `cut`, which may rename it: the
    // identity is read from the file at its original place.
    IndexRepairRecord record = noted_record({"."});
    c.cut(record);
    // An empty journal each time, so that nothing but the record and the directory can tell the
    // finish what had been done.
    IndexRepairJournal journal;
    EXPECT_EQ(finish_index_repair(record, journal), c.said);
    EXPECT_EQ(read_text(aside), hostile);
    EXPECT_FALSE(fs::exists(git_directory() / "index.kiv-quarantined-2"));
    EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    EXPECT_EQ(bounded_status(), staged);
    fs::remove(aside);
  }

  // Moved aside alone, and an index written there since: kiv writes nothing over it.
  write_text(git_directory() / "index", hostile);
  // `set_aside_name` stays empty, as when the kill falls between the rename and the next note.
  // `read-tree HEAD` then creates a fresh index where the old one was, and the finish has to leave
  // that one alone and offer the command instead.
  IndexRepairRecord record = noted_record({"."});
  fs::rename(git_directory() / "index", aside);
  git(work_, {"read-tree", "HEAD"});
  IndexRepairJournal journal;
  EXPECT_THAT(finish_index_repair(record, journal).value_or(""),
              HasSubstr("but kiv did not write the index again without that entry (an index is there again, and kiv "
                        "does not write over it): to bring that staging back in place of the index there, run: "));
}

// Covers an index replaced between the two steps. Git writes a new file and renames it over
// `index`, so what is there after `read-tree` is no longer the repair the record identifies. The
// warning may still tell of the exchange, but it must not claim that the staging is as it was.
TEST_F(IndexRepairTest, ARepairAnIndexWrittenSinceTookThePlaceOfIsNotSaidToKeepTheStaging) {
  write_text(git_directory() / "index", index_with_gitlinks({"."}));
  const UniqueFd directory = open_git_directory();
  IndexRepairJournal journal;
  const IndexRepairRecord record = replace_refused_index(refusal(directory), journal);
  git(work_, {"read-tree", "HEAD"});
  const std::string said = finish_index_repair(record, journal).value_or("");
  EXPECT_EQ(said, "the git index " + git_directory().string() +
                      "/index names a submodule at \".\", a path git itself never writes and that would make git "
                      "enter it without end; kiv wrote the index again without that entry and put it in place of the "
                      "one it moved to " +
                      (git_directory() / "index.kiv-quarantined-1").string() +
                      "; an index written since took its place, and kiv looked at that one as at every index written "
                      "in " +
                      work_.string());
  EXPECT_THAT(said, ::testing::Not(HasSubstr("as it was")));
}

// A file too large to copy can be neither rewritten nor searched for gitlinks. The warning then
// offers a command that drops its submodule entries altogether, and the test checks that the
// ordinary entry "a" comes back while "sub" does not.
TEST_F(IndexRepairTest, AnIndexTooLargeToWriteAgainIsBroughtBackWithoutTheSubmodulesKivCouldNotLookAt) {
  // Beyond what kiv copies to write again: an entry, a gitlink, and an extension git skips whose
  // bytes are holes.
  std::string head = "DIRC";
  // The header holds the version, 2, and the entry count, also 2. The entries follow in name
  // order, "a" before "sub", as the index format requires.
  test_support::put_32(head, 2);
  test_support::put_32(head, 2);
  head += test_support::entry_bytes({.name = "a", .mode = test_support::REGULAR_FILE}, 2);
  head += test_support::entry_bytes({.name = "sub"}, 2);
  head += "ZZZZ";
  const std::uint64_t size = (256ull << 20) + 4096;
  // The extension's length is what remains of the file after the bytes so far, less 4 for this
  // length field and 20 for the SHA-1 trailer. With that the extension ends exactly where the
  // trailer begins and the file parses to its end.
  test_support::put_32(head, static_cast<std::uint32_t>(size - head.size() - 4 - 20));
  const fs::path aside = git_directory() / "index.kiv-quarantined-1";
  write_text(aside, head);
  // Growing the file leaves the added range as a hole that reads as zeros, so more than 256 MiB of
  // index takes hardly any disk space.
  fs::resize_file(aside, size);
  // The helper needs the workspace's index in place to read an identity, which is then replaced by
  // that of the large file. Only after that can the index be removed, to leave the directory as if
  // the large one had been moved aside.
  IndexRepairRecord record = noted_record({});
  record.why = IndexRepairRecord::Refused::size;
  record.bound = "the git index is too large";
  record.refused_file = identity_of(aside);
  fs::remove(git_directory() / "index");
  IndexRepairJournal journal;

  const std::string warning = finish_index_repair(record, journal).value_or("");
  EXPECT_THAT(warning, HasSubstr("; kiv moved it to " + aside.string() + "; that file keeps what was staged in " +
                                 work_.string() + ", but kiv did not write the index again (kiv cannot copy it: "));
  // The last argument asks for a command without any submodule entries; the list before it is
  // empty because kiv could not read the names out of this file.
  const std::string command = index_restoring_command(git_directory(), "index.kiv-quarantined-1", {}, true);
  EXPECT_THAT(warning, HasSubstr("to bring that staging back in place of the index there without its submodule "
                                 "entries, which kiv could not look at, run: " +
                                 command + " (copying the file back would let git enter what kiv could not look at)"));
  const CapturedOutput ran = run_command(command);
  ASSERT_TRUE(ran.status.success()) << ran.stderr_text;
  EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
  auto listed = run_captured({"git", "-C", work_.string(), "ls-files", "--stage"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(listed->stdout_text, HasSubstr("\ta\n"));
}

// The record carries the link's own identity, so the set-aside name does match what was noted, and
// that match alone must not be enough. The finish has to decline to copy through the link, leave
// `index` absent and keep the file behind the link unchanged.
TEST_F(IndexRepairTest, ASetAsideNameThatIsALinkIsNotFollowed) {
  const std::string index = index_with_gitlinks({"."});
  write_text(root_ / "elsewhere", index);
  fs::create_symlink(root_ / "elsewhere", git_directory() / "index.kiv-quarantined-1");
  IndexRepairRecord record = noted_record({"."});
  fs::remove(git_directory() / "index");
  // Replaces the identity noted from the real index, now removed, with that of the link itself,
  // not of its target.
  record.refused_file = identity_of(git_directory() / "index.kiv-quarantined-1");
  IndexRepairJournal journal;
  EXPECT_THAT(finish_index_repair(record, journal).value_or(""),
              HasSubstr("but kiv did not write the index again without that entry (kiv cannot copy it: "));
  EXPECT_FALSE(fs::exists(git_directory() / "index"));
  EXPECT_EQ(read_text(root_ / "elsewhere"), index);
}

// Goes through the census and the quarantine, as happens after a run, twice in a row. The second
// prepared index is built on the first repair, so a loss in either round would show in the status.
// The first set-aside file is still there in round two, which is why the number goes up to 2.
TEST_F(IndexRepairTest, AnIndexRefusedAfterEachOfTwoRunsKeepsBothFilesAndTheStaging) {
  const std::optional<std::string> staged = bounded_status();
  ASSERT_TRUE(staged.has_value());
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("refused " + std::to_string(n));
    const GitCensus before = take_git_census(roots());
    write_text(git_directory() / "index", index_with_gitlinks({"."}));
    Warnings warnings = quarantine_created(before, take_git_census(roots()));
    const std::string set_aside = "index.kiv-quarantined-" + std::to_string(n);
    // Equality with a list of one line also shows that the set-aside file from an earlier round
    // draws no warning of its own.
    EXPECT_EQ(warnings.lines, std::vector<std::string>{"warning: " + repaired_warning(".", set_aside)});
    EXPECT_THAT(*test_support::gitlinks_git_lists(work_), ::testing::Not(::testing::Contains(".")));
    EXPECT_EQ(bounded_status(), staged);
  }
  EXPECT_TRUE(fs::exists(git_directory() / "index.kiv-quarantined-1"));
  EXPECT_TRUE(fs::exists(git_directory() / "index.kiv-quarantined-2"));
  EXPECT_FALSE(index_problem_refusal(take_git_census(roots())).has_value());
}

TEST_F(IndexRepairTest, AnIndexPastItsBoundAfterARunIsWrittenAgainWithOnlyTheGitlinksFollowed) {
  // A repository git enters through the user's gitlink, with no index before the run: after
  // it, its index is read up to 32 MiB. The sandbox gives it one past that, naming a gitlink.
  git(work_, {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,sub"});
  // `git init` writes no index.
  git(work_, {"init", "--quiet", "sub"});
  ASSERT_FALSE(fs::exists(work_ / "sub/.git/index"));
  // Made in the census's tick, the repository would be new to it.
  const FileTime made = FileTime::now();
  ASSERT_TRUE(test_support::wait_for_condition([&] { return FileTime::now() > made; }));
  const GitCensus before = take_git_census(roots());
  std::string head = "DIRC";
  test_support::put_32(head, 2);
  test_support::put_32(head, 2);
  head += test_support::entry_bytes({.name = "deeper"}, 2);
  head += test_support::entry_bytes({.name = "file", .mode = test_support::REGULAR_FILE}, 2);
  head += "ZZZZ";
  // The smallest excess would do: 33554432 plus 4096 makes the 33558528 bytes quoted in the
  // warning below. As in the test of the oversized index, a hole inside an unknown extension
  // supplies the bulk.
  const std::uint64_t size = NEW_INDEX_BYTES_AFTER + 4096;
  test_support::put_32(head, static_cast<std::uint32_t>(size - head.size() - 4 - 20));
  write_text(work_ / "sub/.git/index", head);
  fs::resize_file(work_ / "sub/.git/index", size);

  // The earlier census is passed in, so the look after the run can tell what was already there.
  // "deeper" stands in no index from before and was not followed, hence it is left out, while the
  // plain entry "file" needs no such proof.
  const Warnings warnings = quarantine_created(before, take_git_census_since(roots(), &before));
  const fs::path aside = work_ / "sub/.git/index.kiv-quarantined-1";
  EXPECT_THAT(warnings.lines,
              ::testing::Contains(HasSubstr(
                  "/sub/.git/index is beyond what kiv reads of it after a run (the git index is 33558528 bytes, more "
                  "than the 33554432 bytes kiv reads of it), so kiv cannot tell which repositories git would enter "
                  "from it; kiv wrote the index again without the submodule at \"deeper\", which kiv neither found in "
                  "an index before the run nor followed, and put it in place of the one it moved to " +
                  aside.string() + ", so what was staged in " + (work_ / "sub").string() +
                  " is as it was but for that submodule")));
  // The refused file keeps its full length under its new name. The one written in its place is
  // tiny because the padding extension is not carried over.
  EXPECT_EQ(fs::file_size(aside), size);
  EXPECT_LT(fs::file_size(work_ / "sub/.git/index"), 4096u);
}

// Separates two planted repositories by depth. The near one is followed, so its gitlink is kept,
// but its `.git` is new since the first census and is moved away; the deep one was not looked at,
// so its gitlink goes and the repository stays where it is.
TEST_F(IndexRepairTest, AfterARunOnlyGitlinksTheLookFollowedAreKeptAndTheirRepositoriesSetAside) {
  const GitCensus before = take_git_census(roots());
  // Within the walk's depth: found after the run and set aside. Past it: never looked at.
  plant_repository(work_ / "near");
  plant_repository(work_ / std::string(DEEP));
  write_text(git_directory() / "index", index_with_gitlinks({".", "near", std::string(DEEP)}));
  Warnings warnings = quarantine_created(before, take_git_census_since(roots(), &before));
  EXPECT_THAT(warnings.lines, ::testing::Contains(HasSubstr(
                                  "wrote the index again without that entry and without the submodule at \"" +
                                  std::string(DEEP) + "\", which kiv neither found in an index before the run nor "
                                                      "followed,")));
  EXPECT_THAT(warnings.lines, ::testing::Contains("warning: the git repository " + (work_ / "near/.git").string() +
                                                  APPEARED + (work_ / "near/.git.kiv-quarantined-1").string() +
                                                  ", where git never looks for a repository"));
  // Keeping "near" in the index does no harm here, because its `.git` has been renamed and git
  // finds no repository to enter at that path.
  EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{"near"});
  EXPECT_FALSE(status_runs_the_monitor());
}

}  // namespace
}  // namespace kiv::census_test
