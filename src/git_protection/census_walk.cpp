#include "git_protection/census_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "git_protection/census_paths.h"
#include "git_protection/nested_git_directories.h"
#include "git_protection/pointer_digest.h"
#include "git_protection/set_aside_names.h"
#include "util/directory_fd.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Root = GitCensusEntry::Root;
using Kind = GitCensusEntry::Kind;

// Where git keeps what `rebase --continue`, `cherry-pick --continue` and `revert --continue`
// go on with, commands included.
constexpr std::string_view GIT_STATE_DIRECTORIES[] = {"rebase-merge", "rebase-apply", "sequencer"};

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::git_directory;
  if (S_ISREG(mode)) return Kind::git_file;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

/// Records where the ".git" file or link `entry`, the entry `name` of the open directory
/// `parent_fd`, leads (`pointer_digest`), with the identity of what that digest was taken of.
void add_digest(GitCensusEntry& entry, int parent_fd, const std::string& name) {
  if (entry.kind != Kind::git_file && entry.kind != Kind::link) return;
  EntryIdentity digested;
  auto digest = pointer_digest(parent_fd, name, &digested);
  // Swapped for another kind since it was looked at: recorded as first seen, without a digest,
  // which no later look matches.
  if (!digest || kind_of(digested.mode) != entry.kind) return;
  entry.identity = digested;
  entry.digest = std::move(*digest);
}

/// The rebase and sequencer state of the git directory `relative` (open as `directory_fd`).
void add_state(GitCensus& census, Root root, int directory_fd, const fs::path& relative) {
  for (std::string_view name : GIT_STATE_DIRECTORIES) {
    auto identity = entry_identity(directory_fd, std::string(name).c_str());
    if (identity) census.entries.push_back({root, relative / name, Kind::state, *identity, {}});
  }
}

/// Whether the entry of a listing is a directory, looked at without following a link where
/// the listing does not tell.
bool is_directory(int parent_fd, const DirectoryEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status {};
  return fstatat(parent_fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

/// How many levels below the workspace the directory `relative` ('/'-separated) lies.
std::size_t depth_of(std::string_view relative) {
  return relative.empty() ? 0 : static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

/// `relative` and `name` joined, '/'-separated.
std::string joined(std::string_view relative, std::string_view name) {
  std::string path;
  path.reserve(relative.size() + name.size() + 1);
  path += relative;
  if (!relative.empty()) path += '/';
  path += name;
  return path;
}

/// The directories from the workspace down to the one last opened, each held open: the
/// directory a breadth-first walk opens next is usually a sibling, a cousin or a child of it,
/// opened from what they share.
class OpenChain {
 public:
  explicit OpenChain(int root_fd) : root_fd_(root_fd) {}

  /// The directory `relative` below the root, opened without following a link; -1 when it
  /// cannot be. Valid until the next call.
  int open(std::string_view relative) {
    std::vector<std::string_view> components;
    if (!relative.empty()) components = split_on(relative, '/');
    std::size_t shared = 0;
    while (shared < chain_.size() && shared < components.size() && chain_[shared].first == components[shared]) {
      ++shared;
    }
    chain_.resize(shared);
    for (std::size_t at = shared; at < components.size(); ++at) {
      const int parent = chain_.empty() ? root_fd_ : chain_.back().second.get();
      const std::string name(components[at]);
      auto next = open_directory_at(parent, name.c_str());
      if (!next) return -1;
      chain_.emplace_back(name, std::move(*next));
    }
    return chain_.empty() ? root_fd_ : chain_.back().second.get();
  }

 private:
  int root_fd_;
  std::vector<std::pair<std::string, UniqueFd>> chain_;
};

/// What a census compares to know a directory unchanged.
struct DirectoryStatus {
  dev_t device = 0;
  ino_t inode = 0;
  FileTime changed;
  bool directory = false;
};

std::optional<DirectoryStatus> directory_status(int parent_fd, const char* name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(parent_fd, name, flags, STATX_TYPE | STATX_INO | STATX_CTIME, &status) != 0) return std::nullopt;
  return DirectoryStatus{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                         FileTime{status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec}, S_ISDIR(status.stx_mode)};
}

/// Whether what git keeps inside the walked `directory`, at `relative`, is looked at: it is a
/// git directory (whatever its name), and not one set aside, which git never enters.
bool kept_inside_looked_at(const GitCensusDirectory& directory, std::string_view relative) {
  if (!directory.git_directory()) return false;
  const std::size_t slash = relative.rfind('/');
  return !is_set_aside_name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

/// The first few directories a bound kept the walk from are named; more would only be noise.
constexpr std::size_t MAX_UNCHECKED = 3;

void note_unchecked(GitCensus& census, const fs::path& relative) {
  if (census.unchecked.size() < MAX_UNCHECKED) census.unchecked.push_back(relative);
}

/// The share of one thread when the directories an earlier census listed are looked at again:
/// fewer are not worth a thread's start.
constexpr std::size_t MIN_DIRECTORIES_PER_THREAD = 256;
constexpr std::size_t MAX_STATUS_THREADS = 4;
/// How many neighbouring directories a thread takes at a time when they are shared out as
/// threads come free.
constexpr std::size_t DIRECTORIES_PER_CLAIM = 64;

/// How many processors this process may run on.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

/// Whether `directory`, which an earlier census taken at `taken` listed, still has the status
/// it had then, and that status shows it unchanged since: a change time no earlier than when
/// the census was taken may hide a change made in the same tick.
bool unchanged_since(const GitCensusDirectory& directory, FileTime taken, const DirectoryStatus& status) {
  return status.directory && directory.device == status.device && directory.inode == status.inode &&
         directory.changed == status.changed && directory.changed < taken;
}

/// Notes in `unchanged` which of `directories[begin, end)`, listed by a census taken at
/// `taken`, are unchanged since (`unchanged_since`), each looked at through its parent opened
/// (through `chain`, of the workspace) without following a link; the workspace itself is left
/// to the walk.
void look_for_unchanged(const std::vector<GitCensusDirectory>& directories, FileTime taken, std::size_t begin,
                        std::size_t end, OpenChain& chain, const std::stop_token& stop,
                        std::vector<unsigned char>& unchanged) {
  for (std::size_t at = begin; at < end && !stop.stop_requested(); ++at) {
    const std::string_view relative = directories[at].relative;
    if (relative.empty()) continue;
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    const int parent_fd = chain.open(parent);
    if (parent_fd < 0) continue;
    auto status = directory_status(parent_fd, name.c_str());
    unchanged[at] = status && unchanged_since(directories[at], taken, *status);
  }
}

/// Which of `directories`, listed by a census taken at `taken`, are unchanged since (as
/// `look_for_unchanged`), in their order. In a package manager's tree a census is mostly
/// these looks, one system call each, independent of one another: a few threads share them
/// (`ready` when given, started ahead), each a run of neighbours, which share parents.
std::vector<unsigned char> unchanged_of(const std::vector<GitCensusDirectory>& directories, FileTime taken,
                                        int workspace_fd, const std::stop_token& stop, ReadyThreads* ready) {
  std::vector<unsigned char> unchanged(directories.size(), 0);
  const std::size_t wanted = status_threads(directories.size());
  if (wanted <= 1) {
    OpenChain chain(workspace_fd);
    look_for_unchanged(directories, taken, 0, directories.size(), chain, stop, unchanged);
    return unchanged;
  }
  std::optional<ReadyThreads> started;
  if (ready == nullptr || ready->size() == 0) ready = &started.emplace(wanted - 1);
  // Each takes the next run of neighbours as it comes free: a thread woken late, or slowed,
  // leaves its share to the others (and without threads the caller takes every run).
  const std::size_t parts = std::min(wanted, ready->size() + 1);
  std::atomic<std::size_t> claimed = 0;
  ready->run([&](std::size_t part) {
    if (part >= parts) return;
    OpenChain chain(workspace_fd);
    while (true) {
      const std::size_t begin = claimed.fetch_add(DIRECTORIES_PER_CLAIM);
      if (begin >= directories.size()) return;
      const std::size_t end = std::min(directories.size(), begin + DIRECTORIES_PER_CLAIM);
      look_for_unchanged(directories, taken, begin, end, chain, stop, unchanged);
    }
  });
  return unchanged;
}

/// Whether `relative` is the directory `name` in `parent`, both '/'-separated below the
/// workspace.
bool is_child(std::string_view relative, std::string_view parent, std::string_view name) {
  if (parent.empty()) return relative == name;
  return relative.size() == parent.size() + 1 + name.size() && relative.starts_with(parent) &&
         relative[parent.size()] == '/' && relative.ends_with(name);
}

/// Breadth first, so that the levels near the top are looked at whole before a deep tree
/// uses up the bound. A directory `earlier` listed is taken from it when its change time
/// shows it unchanged since (`unchanged_since`): its entries were the same then, and any
/// change since (a name added, removed or renamed) moved that time. The directories of
/// `earlier` are looked at all at once first (`unchanged_of`); when every one is unchanged,
/// the walk would take them all in their order, so they are taken whole. Otherwise those of a
/// directory listed again are looked at through it.
class WorkspaceWalk {
 public:
  /// With `movable`, the directories of `earlier`, which the walk may take rather than copy;
  /// with `leave_unchanged`, directories all unchanged are left in `earlier` (`left_unchanged`).
  WorkspaceWalk(GitCensus& census, int workspace_fd, const GitCensusBounds& bounds, const GitCensus* earlier,
                std::vector<GitCensusDirectory>* movable, const std::stop_token& stop, ReadyThreads* ready,
                bool leave_unchanged = false)
      : census_(census),
        bounds_(bounds),
        chain_(workspace_fd),
        budget_(bounds.max_entries),
        leave_unchanged_(leave_unchanged) {
    if (earlier == nullptr) return;
    earlier_ = &earlier->directories;
    if (movable == &earlier->directories) movable_ = movable;
    earlier_taken_ = earlier->taken;
    unchanged_ = unchanged_of(*earlier_, earlier_taken_, workspace_fd, stop, ready);
  }

  /// Whether some directory was listed rather than taken from `earlier`.
  bool listed_any() const { return listed_any_; }

  /// Whether every directory was `earlier`'s unchanged and, as asked, left there.
  bool left_unchanged() const { return left_unchanged_; }

  void run(int workspace_fd, const std::stop_token& stop) {
    auto root = directory_status(workspace_fd, "");
    if (!root) return;
    if (take_all_unchanged(*root)) return;
    if (earlier_ != nullptr) {
      known_.reserve(earlier_->size());
      for (std::size_t at = 0; at < earlier_->size(); ++at) known_.emplace((*earlier_)[at].relative, at);
      census_.directories.reserve(earlier_->size());
    }
    std::deque<Pending> pending;
    pending.push_back({std::string(), *root, known_index("")});
    while (!pending.empty()) {
      if (stop.stop_requested()) {
        // Nobody waits for this census any more; it is not whole.
        census_.truncated = census_.entries_bound = true;
        return;
      }
      Pending next = std::move(pending.front());
      pending.pop_front();
      if (!visit(next, pending)) {
        // Out of entries: what is still waiting is left unchecked.
        census_.truncated = census_.entries_bound = true;
        note_unchecked(census_, next.relative);
        for (const Pending& waiting : pending) note_unchecked(census_, waiting.relative);
        return;
      }
    }
  }

 private:
  static constexpr std::size_t UNKNOWN = std::numeric_limits<std::size_t>::max();

  struct Pending {
    std::string relative;
    DirectoryStatus status;
    std::size_t known = UNKNOWN;  ///< its place among the directories of `earlier`
  };

  std::size_t known_index(std::string_view relative) const {
    auto found = known_.find(relative);
    return found == known_.end() ? UNKNOWN : found->second;
  }

  bool unchanged(const Pending& directory) const {
    return directory.known != UNKNOWN && unchanged_since((*earlier_)[directory.known], earlier_taken_, directory.status);
  }

  /// Takes every directory of `earlier` as the walk would, without a walk, when each is
  /// unchanged (the workspace's own status `root`) and they lie in the order the walk would
  /// visit them within the bounds; false, and nothing taken, otherwise. What must be looked
  /// at in them (a ".git") is looked at as the walk does.
  bool take_all_unchanged(const DirectoryStatus& root) {
    if (earlier_ == nullptr) return false;
    const std::vector<GitCensusDirectory>& directories = *earlier_;
    if (directories.empty() || !directories.front().relative.empty() ||
        !unchanged_since(directories.front(), earlier_taken_, root)) {
      return false;
    }
    std::size_t budget = bounds_.max_entries;
    std::size_t next = 1;
    for (std::size_t at = 0; at < directories.size(); ++at) {
      const GitCensusDirectory& directory = directories[at];
      if ((at > 0 && !unchanged_[at]) || directory.entries >= budget) return false;
      budget -= directory.entries;
      if (depth_of(directory.relative) >= bounds_.max_depth) continue;
      for (const std::string& name : directory.subdirectories) {
        if (next == directories.size() || !is_child(directories[next].relative, directory.relative, name)) return false;
        ++next;
      }
    }
    if (next != directories.size()) return false;
    for (const GitCensusDirectory& directory : directories) {
      if (depth_of(directory.relative) >= bounds_.max_depth && !directory.subdirectories.empty()) {
        census_.truncated = census_.depth_bound = true;
        for (const std::string& name : directory.subdirectories) note_unchecked(census_, joined(directory.relative, name));
      }
      const bool inside = kept_inside_looked_at(directory, directory.relative);
      if (!directory.dot_git && !inside) continue;
      const int fd = chain_.open(directory.relative);
      if (fd < 0) continue;
      if (directory.dot_git) add_dot_git(census_, fd, fs::path(joined(directory.relative, DOT_GIT)));
      if (inside) add_git_directory_contents(census_, Root::workspace, fd, fs::path(directory.relative));
    }
    if (leave_unchanged_) {
      left_unchanged_ = true;
    } else if (movable_ != nullptr) {
      census_.directories = std::move(*movable_);
    } else {
      census_.directories = directories;
    }
    return true;
  }

  /// Looks at one directory; false when the entry bound stops the walk there, before its
  /// `relative` is taken.
  bool visit(Pending& at, std::deque<Pending>& pending) {
    const std::string& relative = at.relative;
    const bool deeper = depth_of(relative) < bounds_.max_depth;
    GitCensusDirectory directory;
    int fd = -1;
    const bool reused = unchanged(at);
    if (reused) {
      const GitCensusDirectory& was = (*earlier_)[at.known];
      // As a listing, which cannot tell a directory that fills what is left from a larger one.
      if (was.entries >= budget_) return false;
      budget_ -= was.entries;
      directory.device = was.device;
      directory.inode = was.inode;
      directory.changed = was.changed;
      directory.entries = was.entries;
      directory.dot_git = was.dot_git;
      // Its path is the walk's own, and the paths of `earlier` key `known_`.
      if (movable_ != nullptr) {
        directory.subdirectories = std::move((*movable_)[at.known].subdirectories);
        directory.markers = std::move((*movable_)[at.known].markers);
      } else {
        directory.subdirectories = was.subdirectories;
        directory.markers = was.markers;
      }
    } else {
      fd = chain_.open(relative);
      if (fd < 0) return true;
      if (budget_ == 0) return false;
      auto listed = list_directory_entries(fd, budget_);
      if (!listed) return true;
      if (listed->size() == budget_) return false;
      budget_ -= listed->size();
      listed_any_ = true;
      directory = GitCensusDirectory{{}, at.status.device, at.status.inode, at.status.changed, listed->size(), {},
                                     false, {}};
      for (const DirectoryEntry& entry : *listed) {
        if (entry.name == DOT_GIT) {
          directory.dot_git = true;
        } else if (is_directory(fd, entry)) {
          directory.subdirectories.push_back(entry.name);
        }
        if (std::find(std::begin(GIT_DIRECTORY_MARKERS), std::end(GIT_DIRECTORY_MARKERS), entry.name) !=
            std::end(GIT_DIRECTORY_MARKERS)) {
          if (auto identity = entry_identity(fd, entry.name.c_str())) {
            directory.markers.push_back({entry.name, identity->inode, identity->made, identity->born});
          }
        }
      }
      // A git directory is looked into as a ".git" is, not walked: its objects and refs are no
      // work tree.
      if (directory.git_directory()) directory.subdirectories.clear();
    }
    // A directory taken from `earlier` is opened only when something must be looked at in it.
    auto opened = [&] {
      if (fd < 0) fd = chain_.open(relative);
      return fd;
    };
    if (directory.dot_git && opened() >= 0) add_dot_git(census_, fd, fs::path(joined(relative, DOT_GIT)));
    if (kept_inside_looked_at(directory, relative) && opened() >= 0) {
      add_git_directory_contents(census_, Root::workspace, fd, fs::path(relative));
    }
    if (!deeper) {
      if (!directory.subdirectories.empty()) census_.truncated = census_.depth_bound = true;
      for (const std::string& name : directory.subdirectories) note_unchecked(census_, joined(relative, name));
    } else {
      for (const std::string& name : directory.subdirectories) {
        std::string child_relative = joined(relative, name);
        const std::size_t known = known_index(child_relative);
        // What was looked at before the walk holds for the children of a directory unchanged
        // since then; the others are looked at in their parent.
        std::optional<DirectoryStatus> child;
        if (reused && known != UNKNOWN && unchanged_[known]) {
          const GitCensusDirectory& was = (*earlier_)[known];
          child = DirectoryStatus{was.device, was.inode, was.changed, true};
        } else if (opened() >= 0) {
          child = directory_status(fd, name.c_str());
        }
        if (child && child->directory) pending.push_back({std::move(child_relative), *child, known});
      }
    }
    directory.relative = std::move(at.relative);
    census_.directories.push_back(std::move(directory));
    return true;
  }

  GitCensus& census_;
  const GitCensusBounds& bounds_;
  OpenChain chain_;
  std::size_t budget_;
  bool leave_unchanged_ = false;
  bool left_unchanged_ = false;
  bool listed_any_ = false;
  FileTime earlier_taken_;
  const std::vector<GitCensusDirectory>* earlier_ = nullptr;
  std::vector<GitCensusDirectory>* movable_ = nullptr;
  std::unordered_map<std::string_view, std::size_t> known_;
  std::vector<unsigned char> unchanged_;
};

}  // namespace

void add_git_directory_contents(GitCensus& census, Root root, int directory_fd, const fs::path& relative) {
  add_state(census, root, directory_fd, relative);
  NestedGitDirectories nested = find_nested_git_directories(directory_fd);
  if (nested.truncated) census.truncated = census.entries_bound = true;
  for (NestedGitEntry& entry : nested.entries) {
    const Kind kind = entry.kind == NestedGitEntry::Kind::link ? Kind::link : Kind::git_directory;
    census.entries.push_back({root, relative / entry.relative, kind, entry.identity, {}});
    if (kind == Kind::link) {
      if (auto parent = open_below(directory_fd, entry.relative.parent_path())) {
        add_digest(census.entries.back(), parent->get(), entry.relative.filename().native());
      }
      continue;
    }
    if (auto opened = open_below(directory_fd, entry.relative)) add_state(census, root, opened->get(), relative / entry.relative);
  }
}

void add_dot_git(GitCensus& census, int parent_fd, const fs::path& relative) {
  auto identity = entry_identity(parent_fd, DOT_GIT.data());
  if (!identity) return;
  GitCensusEntry& entry =
      census.entries.emplace_back(GitCensusEntry{Root::workspace, relative, kind_of(identity->mode), *identity, {}});
  add_digest(entry, parent_fd, std::string(DOT_GIT));
  if (entry.kind != Kind::git_directory) return;
  if (auto opened = open_directory_at(parent_fd, DOT_GIT.data()))
    add_git_directory_contents(census, Root::workspace, opened->get(), relative);
}

std::size_t status_threads(std::size_t directories) {
  return std::min({MAX_STATUS_THREADS, usable_processors(), directories / MIN_DIRECTORIES_PER_THREAD});
}

WorkspaceWalkOutcome walk_workspace(GitCensus& census, int workspace_fd, const GitCensusBounds& bounds,
                                    const GitCensus* earlier, std::vector<GitCensusDirectory>* movable,
                                    const std::stop_token& stop, ReadyThreads* ready, bool leave_unchanged) {
  WorkspaceWalk walk(census, workspace_fd, bounds, earlier, movable, stop, ready, leave_unchanged);
  walk.run(workspace_fd, stop);
  return {walk.listed_any(), walk.left_unchanged()};
}

}  // namespace kiv
