#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/index_gitlinks.h"
#include "git/object_format.h"
#include "git_protection/git_directory_census.h"
#include "git_protection/git_metadata_mounts.h"
#include "git_protection/index_repair.h"
#include "util/entry_identity.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// The repository whose index the host's git reads first: the top level of its work tree,
/// held open, and its git directory, one of the run's protected directories (found by what
/// the path leads to).
struct WorkTreeIndex {
  std::filesystem::path work_tree;
  UniqueFd work_tree_fd;
  std::filesystem::path git_directory;
  /// The workspace, the work tree itself or a directory inside it: only there can the sandbox
  /// make a repository.
  std::filesystem::path workspace;
};

/// How a followed index was last seen: enough to tell, from its status alone, that it was
/// written since (renamed over, written in place, or changed through a shared mapping, which
/// moves its change time).
struct IndexStatus {
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool present = false;

  bool operator==(const IndexStatus& other) const;
};

/// How much a look at the indexes may cost before it is a stop.
struct GitlinkBounds {
  /// The most that is read of each file of the index of the git directory `git_directory` (its
  /// identity): what the user had before the run has room to grow (`index_bytes_allowed_after`).
  /// Without it, `NEW_INDEX_BYTES_AFTER` for every index.
  std::function<std::uint64_t(const FileKey& git_directory)> index_bytes;
  /// How many repositories and gitlink places the indexes may lead git into in all
  /// (`gitlinks_allowed_after`), and how many of those were the user's before the run.
  GitlinkCounts allowed{MAX_GITLINKED_REPOSITORIES, MAX_GITLINK_PLACES};
  GitlinkCounts before{};
  /// The longest one look (every followed index and gitlink place) may take.
  std::chrono::milliseconds look_time{1000};
  /// How often an index that may be written in place is read again whatever its status says,
  /// and the longest that read may take.
  std::chrono::milliseconds forced_read_period{100};
  /// How often the status of an index that may be written in place is looked at: a store
  /// through a shared mapping moves only its change time.
  std::chrono::milliseconds status_period{10};
};

/// The bounds of the watch of a run whose census before it is `before`: what the user had then
/// is followed whatever its size, what appears is bounded as a look after the run bounds it.
GitlinkBounds gitlink_bounds_after(const GitCensus& before);

/// Reads the gitlinks of the index `name` of the open git directory `git_directory_fd` within
/// `limits`, with the object names of `format` when known (`read_index_gitlinks`); replaceable
/// in tests.
using IndexReader = std::function<Result<IndexGitlinks>(int git_directory_fd, std::string_view name,
                                                       const IndexReadLimits& limits,
                                                       std::optional<ObjectFormat> format)>;

/// Follows, while the sandbox runs, every place the host's git enters through gitlinks: the
/// index of the workspace's repository, and of every repository a gitlink of a followed index
/// leads to (submodules in submodules), each read as git reads it whenever it is written. Every
/// gitlink path inside the workspace is watched (each directory on the way to it) for a ".git"
/// appearing there, also by a parent renamed into place; the git directory that ".git" leads to
/// (a directory, or a file or link naming one in the workspace) is set aside at once unless it
/// existed before the run (`known`). A ".git" file or link that leads anywhere else is moved
/// aside. An index holding a gitlink path git must never honour is replaced at once by its
/// repair, written by kiv itself (`replace_refused_index`, `RefusedIndex::at_once`: no process,
/// no wait for the disk), or moved aside where kiv's writer declines; the repair keeps only the
/// gitlinks the user had before the run and those this watch followed, and the next look reads
/// it as it reads every index written. Only then is the sandbox stopped: what the host's git
/// reads goes first. One that is not a regular file is moved aside, and then the sandbox is
/// stopped; one that neither kiv nor git can read stops the sandbox too, and so does a look
/// past its bounds (`GitlinkBounds`; what the user had before the run counts only beyond it).
///
/// Each followed index file is watched itself, and asked whether anyone has it open for
/// writing: only such a file can change without an event (through a shared mapping), and only
/// such a file is looked at on a clock. Driven by its owner on one thread (never the thread
/// that moves planted names).
class GitlinkWatch {
 public:
  /// What the owner does for the watch.
  struct Owner {
    /// Stops the sandbox at once, as for a planted redirect.
    std::function<void()> stop_sandbox;
    /// Adds an inotify watch of the open directory `fd` and returns its descriptor; -1 when
    /// there is none, with errno the reason, or 0 when the owner said already that it has no
    /// inotify at all. The watch then looks there on a clock and says so.
    std::function<int(int fd)> add_watch;
    /// Adds an inotify watch of the open index file `fd` (its opening, writes and closing);
    /// -1 when there is none, as `add_watch`.
    std::function<int(int fd)> add_file_watch;
    /// Removes a watch `add_watch` or `add_file_watch` gave.
    std::function<void(int watch_descriptor)> remove_watch;
    /// Watches the git directory about to be set aside (`directory`, its "hooks" when `hooks`
    /// is given) for what git would run reappearing there, as a protected one is watched;
    /// returns once it is watched.
    std::function<void(const GitMetadataWatch::Directory& directory, const GitMetadataWatch::Directory* hooks)>
        watch_set_aside;
    /// Once that repository is set aside.
    std::function<void(const GitMetadataWatch::Directory& directory, const GitMetadataWatch::Directory* hooks)>
        set_aside_done;
    /// Says something to the user: a whole line, "warning: …".
    std::function<void(const std::string& line)> warn;
    /// Reads an index; the real reader when not given.
    IndexReader read_index;
    /// Where each index refused for its gitlinks is noted before kiv acts on it
    /// (`replace_refused_index`), outliving the caller: said once, after the run
    /// (`finish_index_repair`). None given: in the watch's memory only.
    IndexRepairJournal* journal = nullptr;
  };


  /// Follows `root`'s index; `protected_directories` are the run's protected git directories
  /// (held open by the plan's watch, which outlives this), `known` every git directory and
  /// ".git" file or link that existed before the run (`known_git_entries`), `pointers` where
  /// each such ".git" file or link led then (`known_pointer_digests`): one that leads elsewhere
  /// now is new. `run_started` is when the census before the run was taken.
  GitlinkWatch(WorkTreeIndex root, const GitMetadataWatch& protected_directories, std::set<FileKey> known,
               FileTime run_started, Owner owner, GitlinkBounds bounds = {},
               std::map<FileKey, std::string> pointers = {});
  GitlinkWatch(const GitlinkWatch&) = delete;
  GitlinkWatch& operator=(const GitlinkWatch&) = delete;
  ~GitlinkWatch();

  /// Whether there is an index to follow.
  bool active() const;

  /// The first look, before the sandbox starts: what it finds is the user's, followed whatever
  /// its size, and the count the bounds start from.
  void look_before_run();

  /// What a look reads again.
  enum class Reading {
    written,  ///< only what its status shows written since
    due,      ///< and what may be written in place, once its period is up
    all,      ///< everything (events were lost)
  };

  /// Looks at every followed index and every gitlink place: what `reading` says is read again,
  /// and what appeared is dealt with.
  void look(Reading reading = Reading::written);

  /// Whether an event of the watch `watch_descriptor` about `name` (empty for a watched file
  /// itself; `opened_only` when all it says is that someone opened it) matters here.
  bool concerns(int watch_descriptor, const std::string& name, bool opened_only = false);

  /// The owner's inotify dropped the watch `watch_descriptor` (the directory or file was
  /// removed): whether it was one of this watch's, which then looks again.
  bool watch_dropped(int watch_descriptor);

  /// When the owner must look again though no event came (status polls, forced reads, a
  /// settling or unreadable index, places that could not be watched, every
  /// `WATCH_POLL_INTERVAL`); nothing when only events can bring news.
  std::optional<std::chrono::steady_clock::time_point> next_look() const;

  /// Whether a look at `now`, on the clock, has anything to do: something other than a poll
  /// is due, or a directory inotify does not watch changed where it matters since the last
  /// look. Only those directories are looked at for it.
  bool look_due(std::chrono::steady_clock::time_point now) const;

  /// Whether the next look is the forced one (`Reading::due`).
  bool forced_read_due(std::chrono::steady_clock::time_point now) const { return now >= next_forced_read_; }

  /// The git directories set aside so far, each named in a warning then.
  const std::vector<std::filesystem::path>& set_aside_paths() const { return set_aside_paths_; }

  /// The notes of the indexes refused for their gitlinks so far, each to be said once after
  /// the run (`finish_index_repair`).
  std::vector<IndexRepairRecord> index_repairs() const { return journal_->records(); }

  /// Waits for an answer of git still on its way; for the end of the watch.
  void finish();

 private:
  /// An index file as followed: held open as the file its name now gives, watched itself, and
  /// whether someone may write it in place.
  struct FollowedFile {
    UniqueFd fd;
    FileKey identity;
    int watch = -1;
    bool may_be_written = false;
  };

  struct FollowedIndex {
    const GitMetadataWatch::Directory* directory = nullptr;
    std::string work_tree;  ///< below the root work tree, '/'-separated
    IndexStatus index;
    std::vector<std::string> shared_names;  ///< the shared indexes of a split index
    std::vector<IndexStatus> shared;        ///< by position in `shared_names`
    FollowedFile index_file;
    std::vector<FollowedFile> shared_files;  ///< by position in `shared_names`
    std::vector<std::string> gitlinks;
    bool read = false;
    bool void_index = false;  ///< moved aside: it leads git nowhere
    /// The gitlinks read before the run (the user's), and those of every read since whose
    /// places were followed: what a repair of this index keeps.
    std::set<std::string> users;
    std::set<std::string> followed;
    /// Since when kiv could not read it: a write seen half done is read again before git is
    /// asked.
    std::optional<std::chrono::steady_clock::time_point> unreadable_since;
    bool stopped_for = false;
    /// Written since it was last read: read again once the file system's clock moved on.
    bool reread_due = false;
    /// Someone who had it open for writing left: read once more, as they left it.
    bool writer_left = false;
    std::uint64_t byte_bound = 0;
  };

  /// What an entry was at a look, to tell from its status alone that it changed since.
  struct EntrySeen {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    timespec changed{};

    bool operator==(const EntrySeen& other) const;
  };
  /// What `name` in the open directory `directory_fd` is now; nothing when it is not there.
  static std::optional<EntrySeen> entry_seen(int directory_fd, const std::string& name);

  struct Watched {
    int descriptor = -1;
    std::set<std::string> names;  ///< the entries of it that matter
    bool tried = false;           ///< a watch was asked for in this look
    /// Where inotify does not watch it: the directory, held so that its number stays its own,
    /// and what each entry that matters was at the last look.
    UniqueFd held;
    std::map<std::string, std::optional<EntrySeen>> seen;
  };

  FollowedIndex& followed(const GitMetadataWatch::Directory& directory, const FileKey& identity,
                          const std::string& work_tree);
  void read_index(FollowedIndex& index, Reading reading, std::chrono::steady_clock::time_point deadline);
  std::vector<IndexStatus> shared_statuses(const FollowedIndex& index) const;
  void follow_files(FollowedIndex& index);
  void follow_file(const GitMetadataWatch::Directory& directory, const std::string& name, FollowedFile& file);
  void drop_file(FollowedFile& file);
  bool may_be_written(const FollowedIndex& index) const;
  /// Asks again whether the files of `index` that may be written in place still may; one that
  /// no longer may is read once more, as its writer left it (`writer_left`).
  void ask_writers_again(FollowedIndex& index);
  /// What git says of an index kiv could not read (`why`), once it stayed so long enough: an
  /// error while the answer is awaited; the sandbox stopped when none comes.
  Result<IndexGitlinks> git_answer(FollowedIndex& index, const FileKey& identity, const Error& why);
  void forget(FollowedIndex& index, const FileKey& identity);
  void refuse_index(FollowedIndex& index, const std::vector<std::string>& refused, const std::string& why);
  void refuse_irregular_index(FollowedIndex& index, const std::string& why);
  void index_unreadable(FollowedIndex& index, const std::string& why);
  void past_bound(FollowedIndex& index, const std::string& what);
  void too_much(const std::string& what);
  void too_slow();
  /// Watches the directory `fd` (`shown` in messages) for `name` appearing: with inotify, or
  /// else on the clock.
  void want_watch(int fd, const std::filesystem::path& shown, const std::string& name);
  /// Says, once for each `shown` (ten named, then a count at the end), that inotify does not
  /// watch it (for what: `watched_for`), why (errno `refused`; nothing when 0: the owner said
  /// so), and what the watch does `instead`.
  void say_unwatched(const std::filesystem::path& shown, std::string_view watched_for, int refused,
                     std::string_view instead);
  /// Looks at the gitlink place `place` (below the workspace): watches the way to it, and
  /// returns the git directory to follow there, if any.
  const GitMetadataWatch::Directory* look_at_place(const std::string& place);
  const GitMetadataWatch::Directory* git_directory_at(int place_fd, const std::string& place);
  const GitMetadataWatch::Directory* follow_or_set_aside(UniqueFd git_directory, const std::filesystem::path& shown);
  const GitMetadataWatch::Directory* known_directory(int fd);
  const GitMetadataWatch::Directory* hold(UniqueFd fd, const std::filesystem::path& path);
  const GitMetadataWatch::Directory* set_aside(UniqueFd fd, const std::filesystem::path& path);
  void move_pointer_aside(int place_fd, const std::string& place, const std::string& why);
  IndexStatus status_of(const GitMetadataWatch::Directory& directory, const char* name) const;
  std::filesystem::path root_index() const;

  WorkTreeIndex root_;
  std::string workspace_relative_;  ///< the workspace below the root work tree
  UniqueFd workspace_fd_;
  const GitMetadataWatch& protected_;
  std::set<FileKey> known_;
  std::map<FileKey, std::string> pointers_;
  FileTime run_started_;
  Owner owner_;
  GitlinkBounds bounds_;
  const GitMetadataWatch::Directory* root_directory_ = nullptr;
  /// Git directories this watch holds: set aside, or known and not among the protected ones.
  std::deque<GitMetadataWatch::Directory> held_;
  /// After `held_`: an answer of git awaited there reads one of its directories.
  std::map<FileKey, FollowedIndex> followed_;
  std::vector<std::filesystem::path> set_aside_paths_;
  IndexRepairJournal own_journal_;
  IndexRepairJournal* journal_ = &own_journal_;
  /// Watches of the directories on the way to gitlink places, by the directory's identity.
  std::map<FileKey, Watched> watched_;
  std::map<FileKey, Watched> wanted_;
  bool before_run_ = false;
  /// The object format of the root's index, told by its common directory where a linked work
  /// tree's own git directory cannot tell it.
  std::optional<ObjectFormat> root_format_;
  /// The one question to git at a time, about the index of `asked_about_`.
  std::future<Result<IndexGitlinks>> git_answer_;
  FileKey asked_about_{};
  bool needs_polling_ = false;
  /// A directory inotify does not watch could not be held: every poll is a whole look.
  bool polls_whole_ = false;
  std::set<std::string> said_unwatched_;
  std::size_t unsaid_unwatched_ = 0;
  bool changed_ = false;
  bool said_too_much_ = false;
  bool said_too_slow_ = false;
  std::chrono::steady_clock::time_point next_forced_read_{};
  std::chrono::steady_clock::time_point reread_after_write_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace kiv
