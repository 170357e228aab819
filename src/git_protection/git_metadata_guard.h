#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "git/repository.h"
#include "git_protection/git_directory_census.h"
#include "git_protection/git_metadata_mounts.h"
#include "git_protection/git_metadata_watcher.h"
#include "git_protection/index_repair_record.h"
#include "util/private_run_file.h"
#include "util/ready_threads.h"
#include "util/warnings.h"

namespace kiv {

/// The start of the name of every census record (`git_census_record_prefix`).
inline constexpr std::string_view GIT_CENSUS_RECORD_PREFIX = "kiv-git-census-";

/// The name before the process id of the record a run of the canonical `workspace` keeps in
/// the runtime directory while it runs: "kiv-git-census-" followed by 16 hexadecimal digits
/// of the workspace path's SHA-256 digest and ".".
std::string git_census_record_prefix(const std::filesystem::path& workspace);

/// The name before the process id of the file in which the removal that outlives a killed run
/// notes when its container was seen gone: "<seconds> <nanoseconds>\n" on the real-time clock.
inline constexpr std::string_view RUN_ENDED_PREFIX = "kiv-run-ended.";

/// When `settle_killed_runs` is called.
enum class SettleTime {
  /// Before a run builds its plan: a record whose run's container may still be on its way
  /// out (its files directory, `CONTAINER_FILES_PREFIX`, still there and no end noted) waits.
  before_run,
  /// Once this run's own container ended: every record is settled.
  after_run,
};

/// Settles each record a killed run of the workspace `working_dir` (made canonical here) left
/// in `runtime_dir` (gone, `run_gone`; never `own_process_id`'s) as its run would have: each
/// index it refused is finished (its journal, `finish_index_repair`), an index the census now
/// refuses is settled (`settle_index_problems`), what appeared since in the workspace is put
/// out of git's reach (`quarantine_created`), only what was made before the run's container
/// ended when the removal noted that time (`RUN_ENDED_PREFIX`), and the warnings are returned.
/// A record that cannot be read is said in a warning and settled against the last census kept
/// for the workspace, or failing that against its own git directory alone. What the run's
/// journal (`read_notice_journal`) holds comes first: the warnings kiv did not hear, once; the
/// git directories it set aside are not named again in other words, and one it was setting
/// aside when it was cut short is named once. Only the settle removes a record, its index
/// journal, its end file and its notice journal; the end file of a gone run that left no record
/// anywhere goes too, and the index journal of one is finished first. Returns the warnings.
Warnings settle_killed_runs(const std::filesystem::path& runtime_dir, const std::filesystem::path& working_dir,
                            std::uint32_t own_process_id, SettleTime when = SettleTime::before_run);

/// Where the census of a run in the canonical `workspace` looks: the workspace, and the
/// common git directory `git` names when it lies outside.
GitCensusRoots git_census_roots(const std::filesystem::path& workspace, const GitRepositoryFacts& git);

/// The git directories `census` found, by what they are rather than by name, as absolute paths
/// for the plan to protect, in the order the walk met them (the shallow ones first): each
/// ".git" directory of the workspace, each walked directory git takes for a git directory (a
/// bare repository, a separate git directory), and the git directory each ".git" file or link
/// of the workspace leads to (looked at now: in the workspace never through a link; elsewhere
/// made canonical, for the plan to protect where a writable mount shows it). What kiv set aside
/// (`is_set_aside_name`) is none of them: git never enters it.
std::vector<std::filesystem::path> found_git_directories(const GitCensus& census);

/// The git directories and the ".git" files and links `census` found, by what they are: the
/// user's, which a run leaves as they are.
std::set<FileKey> known_git_entries(const GitCensus& census);

/// Where each ".git" file and link `census` found led (`pointer_digest`), by what it is.
std::map<FileKey, std::string> known_pointer_digests(const GitCensus& census);

/// The census a run takes before its plan (`take_git_census`): the walk of the workspace, most
/// of what a run costs beyond podman in a package manager's tree, runs on a thread of its own
/// from the start, while git is asked about the repository and the rest is prepared. Not to
/// be moved; stops the walk when dropped untaken.
class GitCensusAhead {
 public:
  /// Starts walking the canonical `workspace` at once (the census kept in `runtime_dir`
  /// reused), unless a killed run's record for it waits there to be settled
  /// (`settle_killed_runs`; never `own_process_id`'s): the census must see what that settle
  /// sets aside, so `take` then takes it whole.
  GitCensusAhead(const std::filesystem::path& workspace, const std::filesystem::path& runtime_dir,
                 std::uint32_t own_process_id);
  GitCensusAhead(const GitCensusAhead&) = delete;
  GitCensusAhead& operator=(const GitCensusAhead&) = delete;

  /// The census of `roots` (`git_census_roots` of the same workspace), waited for; once.
  RecordedGitCensus take(const GitCensusRoots& roots);

 private:
  std::filesystem::path workspace_;
  std::filesystem::path runtime_dir_;
  std::optional<RecordedGitCensus> walked_;
  // Last, so that it is stopped and joined before what it fills goes.
  std::jthread thread_;
};

/// The records a run keeps in the runtime directory while its container runs, for a later run
/// should this one be killed and its warden with it: the census before the run
/// ("kiv-git-census-…<process_id>", 0600) and the protected git directories of `watch`
/// ("kiv-git-redirects.<process_id>"). A record that cannot be written is said in a warning; the
/// run goes on. Dropping them removes them. Not to be moved.
class GitRunRecords {
 public:
  GitRunRecords(const GitMetadataWatch* watch, const std::filesystem::path& workspace, const GitCensusRecord& census,
                const std::filesystem::path& runtime_dir, std::uint32_t process_id);
  GitRunRecords(const GitRunRecords&) = delete;
  GitRunRecords& operator=(const GitRunRecords&) = delete;

 private:
  std::optional<PrivateRunFile> census_;
  std::optional<PrivateRunFile> redirects_;
};

/// Once the container of a run has ended and the watch of its git directories has stopped:
/// redirecting files still there in the protected git directories are removed
/// (`GitMetadataWatch::after_run`), each index refused while the sandbox ran is finished and
/// named (`finish_index_repair`, from `journal`, or, without one, the run's journal in
/// `runtime_dir`), the census is taken again (listing only the directories whose change time
/// moved, on `helpers` when given), an index it refuses is settled (`settle_index_problems`)
/// and the census taken again while kiv wrote one, what appeared is put out of git's reach
/// (`quarantine_created`; the git directories of `set_aside` were set aside while the sandbox
/// ran and said so then), a git directory of `watch` (the user's) that now lies elsewhere in
/// the workspace is put back at its place and said so (or named as the user's with the command
/// that puts it back), the run's journal goes, the records of killed runs that waited for this
/// run's container are settled, and the census is kept for the next run unless the one kept
/// (`before_kept`) already holds the same. Returns what the user must hear.
Warnings look_after_git_run(const GitMetadataWatch* watch, GitCensus before, bool before_kept,
                            const std::filesystem::path& runtime_dir, std::uint32_t process_id,
                            const std::vector<std::filesystem::path>& set_aside, IndexRepairJournal* journal = nullptr,
                            ReadyThreads* helpers = nullptr);

/// Before a run builds its plan: an index its census refuses for the gitlinks it names is
/// written again with every other gitlink (what the user has) and put in its place
/// (`settle_index_problems` without a census before), noted in the journal of `process_id` in
/// `runtime_dir` until said, and the census is then taken again, so that the run starts from
/// that index. One kiv cannot write again stays, for `index_problem_refusal`. Returns the
/// warnings.
Warnings settle_indexes_before_run(RecordedGitCensus& census, const std::filesystem::path& runtime_dir,
                                   std::uint32_t process_id);

/// What a run does about the workspace's git directories while its container runs, in the
/// process that watches them: the watcher of the protected git directories and of the places
/// gitlinks lead to, and the look after the run. Built just before the container starts; not to
/// be moved.
class GitMetadataGuard {
 public:
  /// Starts the watcher of the directories of `watch` (which stops the sandbox through `stop`
  /// and, with `index`, follows the index of the repository the run works in), with `before`,
  /// the census of the canonical workspace taken before the plan was built
  /// (`git_census_roots`). Its warnings go to `options.warnings`.
  GitMetadataGuard(std::shared_ptr<const GitMetadataWatch> watch, std::optional<WorkTreeIndex> index, SandboxStop stop,
                   const std::filesystem::path& runtime_dir, std::uint32_t process_id, GitCensus before,
                   bool before_kept, GitMetadataWatcherOptions options = {});
  GitMetadataGuard(const GitMetadataGuard&) = delete;
  GitMetadataGuard& operator=(const GitMetadataGuard&) = delete;

  /// Once the run's container has ended: stops the watcher and looks after the run
  /// (`look_after_git_run`). Harmless when repeated: the second gives nothing.
  Warnings after_run();

  /// Gives the census before the run the walked directories it was made without: the watch
  /// needs none of them, only the look after the run does. The threads that share the look's
  /// questions about them are started now, so that the look after the run does not wait for
  /// them.
  void directories_before(std::vector<GitCensusDirectory> directories);

  /// Whether the watcher asked the sandbox to stop.
  bool stopped_sandbox() const { return watcher_ && watcher_->stopped_sandbox(); }

  /// Why nothing would watch while the sandbox runs (`GitMetadataWatcher::setup_failure`): the
  /// sandbox must not start.
  std::optional<Error> setup_failure() const { return watcher_ ? watcher_->setup_failure() : std::nullopt; }

 private:
  std::filesystem::path runtime_dir_;
  std::uint32_t process_id_;
  std::shared_ptr<const GitMetadataWatch> watch_;
  GitCensus before_;
  bool before_kept_ = false;
  bool looked_ = false;
  /// Outlives the watcher, which notes in it.
  std::unique_ptr<IndexRepairJournal> journal_;
  /// The look after the run's helpers, started ahead (`directories_before`).
  std::unique_ptr<ReadyThreads> helpers_;
  std::optional<GitMetadataWatcher> watcher_;
};

}  // namespace kiv
