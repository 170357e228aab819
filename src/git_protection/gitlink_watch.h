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
#include "git_protection/git_metadata_mounts.h"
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

/// Follows, while the sandbox runs, every place the host's git enters through gitlinks: the
/// index of the workspace's repository, and of every repository a gitlink of a followed index
/// leads to (submodules in submodules), each read as git reads it whenever it is written. Every
/// gitlink path inside the workspace is watched (each directory on the way to it) for a ".git"
/// appearing there, also by a parent renamed into place; the git directory that ".git" leads to
/// (a directory, or a file or link naming one in the workspace) is set aside at once unless it
/// existed before the run (`known`). A ".git" file or link that leads anywhere else is moved
/// aside. An index holding a gitlink path git must never honour stops the sandbox and is moved
/// aside; one that neither kiv nor git can read stops the sandbox. Driven by its owner, the
/// watcher, on the owner's one thread.
class GitlinkWatch {
 public:
  /// What the owner does for the watch.
  struct Owner {
    /// Stops the sandbox at once, as for a planted redirect.
    std::function<void()> stop_sandbox;
    /// Adds an inotify watch of the open directory `fd` and returns its descriptor; -1 when
    /// there is none (no inotify, or the limit reached: the owner then polls).
    std::function<int(int fd)> add_watch;
    /// Removes a watch `add_watch` gave, unless the owner watches that directory itself.
    std::function<void(int watch_descriptor)> remove_watch;
    /// Watches the git directory set aside (`directory`, its "hooks" when `hooks` is given) for
    /// what git would run reappearing there, as the owner watches a protected one.
    std::function<void(GitMetadataWatch::Directory& directory, GitMetadataWatch::Directory* hooks)> watch_set_aside;
    /// Says something to the user.
    std::function<void(const std::string& warning)> warn;
  };

  /// Follows `root`'s index; `protected_directories` are the run's protected git directories
  /// (held open by the plan's watch, which outlives this), `known` every git directory and
  /// ".git" file or link that existed before the run (`known_git_entries`), `run_started` when
  /// the census before the run was taken.
  GitlinkWatch(WorkTreeIndex root, const GitMetadataWatch& protected_directories, std::set<FileKey> known,
               FileTime run_started, Owner owner);
  GitlinkWatch(const GitlinkWatch&) = delete;
  GitlinkWatch& operator=(const GitlinkWatch&) = delete;

  /// Whether there is an index to follow.
  bool active() const;

  /// The protected git directory whose index is followed first; the owner watches it.
  const GitMetadataWatch::Directory* root_directory() const { return root_directory_; }

  /// Looks at every followed index and every gitlink place: what changed is read again (every
  /// index when `read_all`), and what appeared is dealt with.
  void look(bool read_all = false);

  /// Whether an index followed was written since it was last read, by its status, or waits to
  /// be read again.
  bool written_since_looked() const;

  /// Whether an event of the watch `watch_descriptor` about `name` matters here.
  bool concerns(int watch_descriptor, const std::string& name) const;

  /// When every followed index should be read again whatever its status says: a store into a
  /// page already mapped writable changes none, and a write within the file system's clock tick
  /// of the last shows no new time.
  std::chrono::steady_clock::time_point next_full_read() const { return next_full_read_; }

  /// Whether a place could not be watched: the owner then looks every poll interval.
  bool needs_polling() const { return needs_polling_; }

  /// The git directories set aside so far, each named in a warning then.
  const std::vector<std::filesystem::path>& set_aside_paths() const { return set_aside_paths_; }

 private:
  struct FollowedIndex {
    const GitMetadataWatch::Directory* directory = nullptr;
    std::string work_tree;  ///< below the root work tree, '/'-separated
    IndexStatus index;
    std::vector<std::string> shared_names;  ///< the shared indexes of a split index
    std::vector<IndexStatus> shared;         ///< by position in `shared_names`
    std::vector<std::string> gitlinks;
    bool read = false;
    bool void_index = false;  ///< moved aside: it leads git nowhere
    /// Since when kiv could not read it: a write seen half done is read again before git is
    /// asked.
    std::optional<std::chrono::steady_clock::time_point> unreadable_since;
    std::future<Result<IndexGitlinks>> git_answer;
    std::chrono::steady_clock::time_point asked_at;
    bool stopped_for = false;
  };

  struct Watched {
    int descriptor = -1;
    std::set<std::string> names;  ///< the entries of it that matter
  };

  FollowedIndex& followed(const GitMetadataWatch::Directory& directory, const FileKey& identity,
                          const std::string& work_tree);
  bool held_by_owner(const GitMetadataWatch::Directory& directory) const;
  void read_index(FollowedIndex& index, bool read_all);
  std::vector<IndexStatus> shared_statuses(const FollowedIndex& index) const;
  /// What git says of an index kiv could not read (`why`), once it stayed so long enough: an
  /// error while the answer is awaited; the sandbox stopped when none comes.
  Result<IndexGitlinks> git_answer(FollowedIndex& index, const Error& why);
  void forget_unreadable(FollowedIndex& index);
  void refuse_index(FollowedIndex& index, const std::string& gitlink);
  void index_unreadable(FollowedIndex& index, const std::string& why);
  void too_much(const std::string& what);
  void want_watch(int fd, const std::string& name);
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

  WorkTreeIndex root_;
  std::string workspace_relative_;  ///< the workspace below the root work tree
  UniqueFd workspace_fd_;
  const GitMetadataWatch& protected_;
  std::set<FileKey> known_;
  FileTime run_started_;
  Owner owner_;
  const GitMetadataWatch::Directory* root_directory_ = nullptr;
  /// Git directories this watch holds: set aside, or known and not among the protected ones.
  std::deque<GitMetadataWatch::Directory> held_;
  /// After `held_`: an answer of git awaited there reads one of its directories.
  std::map<FileKey, FollowedIndex> followed_;
  std::vector<const GitMetadataWatch::Directory*> set_aside_;
  std::vector<std::filesystem::path> set_aside_paths_;
  /// Watches of the directories on the way to gitlink places, by the directory's identity.
  std::map<FileKey, Watched> watched_;
  std::map<FileKey, Watched> wanted_;
  /// Answers of git no longer wanted, waited for when the watch ends.
  std::vector<std::future<Result<IndexGitlinks>>> abandoned_;
  bool needs_polling_ = false;
  bool changed_ = false;
  bool said_too_much_ = false;
  std::chrono::steady_clock::duration last_read_cost_{};
  std::chrono::steady_clock::time_point next_full_read_{};
};

}  // namespace kiv
