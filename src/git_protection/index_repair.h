#pragma once

// What kiv does with an index it refuses (one that names gitlinks git must never honour, or
// one too large to look at): it writes the index again without what it cannot let git follow
// and puts that in place of the refused one in one exchange, so that the index is never
// missing and the user's staging stays; where it cannot, it moves the refused one aside and
// says how to bring the staging back. Every step is noted before it is taken
// (`IndexRepairJournal`), and whoever finishes the run finishes what a kill cut short.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/object_format.h"
#include "git_protection/index_repair_record.h"

namespace kiv {

/// Whether kiv keeps the gitlink `path` (as the index holds it, one git may honour) when it
/// writes an index again: one the user had before the run, or one whose place kiv followed
/// (and set aside what it had to there). The rest are left out and named.
using KeepGitlink = std::function<bool(const std::string& path)>;

/// How long writing an index again through git may take, once the sandbox is over.
inline constexpr std::chrono::seconds REPAIR_TIME_AFTER_RUN{60};

/// An index kiv refuses, as the record of it starts.
struct RefusedIndex {
  /// The git directory that holds it, open (borrowed for the call), and its path.
  int git_directory_fd = -1;
  std::filesystem::path git_directory;
  /// The workspace the git directory lies in, if it does: a later process opens it again
  /// through the workspace without following a link.
  std::optional<std::filesystem::path> workspace;
  /// Where git works with that index: named to the user.
  std::filesystem::path work_tree;
  IndexRepairRecord::Refused why = IndexRepairRecord::Refused::gitlinks;
  /// For `Refused::size`: the bound kiv stopped at.
  std::string bound;
  bool sandbox_stopped = false;
  bool before_run = false;
  /// The gitlinks kiv read of it, when it read them: what the record notes when the index
  /// cannot be written again (kiv's own reading, in the repair, counts otherwise).
  std::vector<std::string> gitlinks;
  /// The gitlinks kept beside the user's staging; none given: every one git may honour.
  KeepGitlink keep;
  /// The repository's object format, where the caller knows it without asking git; nothing:
  /// as `repository_object_format` finds it (asking git if it must), or during the run both.
  std::optional<ObjectFormat> format;
  /// While the sandbox runs: the host's git may read the refused index any moment, so it is
  /// written again only by kiv's own writer, which starts no process and waits for no disk;
  /// where that writer declines, the index is moved aside at once and written again after the
  /// run. Otherwise kiv's writer, then git, and each file made to last on disk.
  bool at_once = false;
  /// Once the sandbox is over: git alone writes it again, as kiv did before it wrote an index
  /// itself; kept so that the time of both can be compared.
  bool through_git_only = false;
  /// Whether an index kiv cannot write again is moved aside (the look after a run, the watch)
  /// or left where it is (before a run, which is then refused).
  bool move_unrepaired = true;
};

/// Puts the repair of the index of `index` in its place in one exchange, noting each step in
/// `journal` before it takes it, and returns the record as it ends.
///
/// The repair is the refused file's entries without the gitlinks git must never honour and
/// without those `keep` refuses. kiv writes it itself where it can (`write_index_file`, from
/// its own reading of the file through `git_directory_fd`, never through a link and bounded in
/// size: git's plain reading, which git must succeed on), and takes it only when its reader
/// finds in it every kept entry as the refused file has it (mode, object, stage, path and
/// flags) and no gitlink but those kept. Where kiv's writer declines (a split index, one a git
/// configured for threads reads otherwise, one that reads with both object formats, one it
/// cannot read) and the sandbox is over (not `index.at_once`), git lists and rewrites the
/// entries (`isolated_git_options`: no configuration, no hooks, no fsmonitor) in a private
/// directory, from copies of the index and of the shared indexes of the git directory; git
/// never sees the git directory itself nor a work tree. That repair is taken only when git
/// lists every kept entry as the refused file has it, nothing is left of resolved conflicts
/// that git would drop, and kiv's own reader finds no gitlink in it but those kept.
///
/// The repair is written complete at the first free "index.kiv-quarantined-<n>" (synchronised
/// to disk, except while the sandbox runs), then exchanged with "index" in one rename
/// (`RENAME_EXCHANGE`): the refused file takes that name at the moment the repair takes its
/// place. The stat data of the entries is not kept: git looks at each file once more. Shared
/// indexes that are no regular file are moved aside first (git would block on a FIFO there).
///
/// Where the repair cannot be made (`index.at_once`: by kiv's writer), the index is moved
/// aside alone (`move_planted_aside`) once the record says so and why; an index that changed
/// before the exchange is left for the look at the new one (the record is withdrawn).
IndexRepairRecord replace_refused_index(const RefusedIndex& index, IndexRepairJournal& journal);

/// Finishes `record` and returns the one warning that says what became of that index and of
/// the staging in it, to be printed as it is; nothing for a withdrawn record. What a kill cut
/// short, or left for after the run, is done now (as after a run: kiv's writer, then git),
/// from what the git directory holds: a refused index still in place is written again
/// (keeping only the record's kept gitlinks), a repair left beside it goes, and an index moved
/// aside alone is written again in place of the missing one. Where that cannot be done (kiv's
/// writer declines it and git cannot write it either: the file cannot be read, is too large,
/// a split index holds flags or a record of resolved conflicts git would drop, git refuses it;
/// or an index is there again), the warning says that
/// the staging is kept in the set-aside file, why kiv did not write the index, and gives a
/// shell command that writes it from that file through git's own listing (in which git refuses
/// every path it must never honour) without the gitlinks left out. Never fails: what goes
/// wrong is said in the warning.
std::optional<std::string> finish_index_repair(const IndexRepairRecord& record, IndexRepairJournal& journal);

/// Moves aside every shared index ("sharedindex.*") of the open git directory `directory_fd`
/// that is no regular file (git would block on a FIFO there), each to its first free set-aside
/// name (`move_planted_aside`). Each as (its name, the name it took); one that cannot be moved
/// stays, named with why in `failures` when given.
std::vector<std::pair<std::string, std::string>> move_irregular_shared_indexes(
    int directory_fd, std::vector<std::string>* failures = nullptr);

/// What a warning says of the shared indexes moved aside with an index (`moved`, each as (name,
/// the name it took)): " and <name>, which was no regular file, to <taken>" for each, escaped.
std::string moved_with_words(const std::vector<std::pair<std::string, std::string>>& moved);

/// The shell command that writes the index of `git_directory` again from its file `from`
/// (the index itself, or one set aside) through git's own listing, without the gitlinks
/// `left_out` (with `no_gitlinks`, without any), and puts it in place in one rename:
/// `update-index --index-info` refuses every path git must never honour ("Ignoring path").
std::string index_restoring_command(const std::filesystem::path& git_directory, const std::string& from,
                                    const std::vector<std::string>& left_out, bool no_gitlinks = false);

}  // namespace kiv
