#include "git_protection/git_directory_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/sha256.h"
#include "git/index_gitlinks.h"
#include "git_protection/nested_git_directories.h"
#include "util/output.h"
#include "process/child_process.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/mapped_file.h"
#include "util/paths.h"
#include "util/ready_threads.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Root = GitCensusEntry::Root;
using Kind = GitCensusEntry::Kind;

constexpr std::string_view DOT_GIT = ".git";
// Git writes one line naming a path into a ".git" file and a "commondir"; anything larger
// was not git's.
constexpr std::size_t MAX_POINTER_BYTES = 4096;
// Hooks a created git directory may hold that are moved one by one; beyond that the whole
// directory is set aside.
constexpr std::size_t MAX_HOOKS = 4096;
constexpr std::string_view RECORD_MAGIC = "kiv-git-census";
constexpr std::string_view RECORD_VERSION = "2";
// A census holds a few entries per repository and a line per directory walked; the bound only
// keeps a broken record out of memory.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024 * 1024;
// The last census of a workspace, kept for the next run, before 16 hexadecimal digits of the
// workspace path's digest: no process id follows, so no sweep of a killed run's files takes it.
constexpr std::string_view CACHE_PREFIX = "kiv-git-census-cache-";
// Where git keeps what `rebase --continue`, `cherry-pick --continue` and `revert --continue`
// go on with, commands included.
constexpr std::string_view GIT_STATE_DIRECTORIES[] = {"rebase-merge", "rebase-apply", "sequencer"};
constexpr std::size_t MAX_GITMODULES_BYTES = 1024 * 1024;
constexpr std::size_t MAX_TODO_BYTES = 1024 * 1024;
constexpr std::size_t MAX_QUOTED_EXEC_LINES = 8;
constexpr std::size_t MAX_QUOTED_EXEC_BYTES = 200;

/// The pieces of `text` between the `separator`s.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

/// Replaces `name` in the open directory `directory_fd` with a file of `content` (0600) in one
/// rename, so that a reader never sees half of it.
Result<void> replace_private_file(int directory_fd, const std::string& name, std::string_view content) {
  const std::string temporary = fmt::format("{}.tmp-{}", name, getpid());
  unlinkat(directory_fd, temporary.c_str(), 0);
  UniqueFd file(openat(directory_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_failure(errno);
  auto written = write_all(file.get(), content);
  if (written && renameat(directory_fd, temporary.c_str(), directory_fd, name.c_str()) == 0) return {};
  const int error = errno;
  unlinkat(directory_fd, temporary.c_str(), 0);
  if (!written) return std::unexpected(written.error());
  return os_failure(error);
}

/// Opens `relative` below the open directory `root_fd`, never through a link; "" gives a new
/// descriptor of the root itself.
Result<UniqueFd> open_below(int root_fd, const fs::path& relative) {
  return open_directory_beneath(root_fd, relative, LinkInPath::refuse, MissingDirectories::fail);
}

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::git_directory;
  if (S_ISREG(mode)) return Kind::git_file;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

/// The content of a ".git" file as compared between two censuses.
std::string content_digest(int parent_fd, std::string_view name) {
  auto content = read_regular_file_at(parent_fd, name, MAX_POINTER_BYTES);
  if (!content) return "unreadable:" + content.error().display();
  return sha256_hex(*content);
}

/// The rebase and sequencer state of the git directory `relative` (open as `directory_fd`).
void add_state(GitCensus& census, Root root, int directory_fd, const fs::path& relative) {
  for (std::string_view name : GIT_STATE_DIRECTORIES) {
    auto identity = entry_identity(directory_fd, std::string(name).c_str());
    if (identity) census.entries.push_back({root, relative / name, Kind::state, *identity, {}});
  }
}

/// Adds the git directories kept inside the open git directory `directory_fd`, found at
/// `relative` below `root`, and the state of each of them and of itself.
void add_git_directory_contents(GitCensus& census, Root root, int directory_fd, const fs::path& relative) {
  add_state(census, root, directory_fd, relative);
  NestedGitDirectories nested = find_nested_git_directories(directory_fd);
  if (nested.truncated) census.truncated = census.entries_bound = true;
  for (NestedGitEntry& entry : nested.entries) {
    const Kind kind = entry.kind == NestedGitEntry::Kind::link ? Kind::link : Kind::git_directory;
    census.entries.push_back({root, relative / entry.relative, kind, entry.identity, {}});
    if (kind != Kind::git_directory) continue;
    if (auto opened = open_below(directory_fd, entry.relative)) add_state(census, root, opened->get(), relative / entry.relative);
  }
}

/// Records the ".git" in the open directory `parent_fd` at `relative` below the workspace.
void add_dot_git(GitCensus& census, int parent_fd, const fs::path& relative) {
  auto identity = entry_identity(parent_fd, DOT_GIT.data());
  if (!identity) return;
  const Kind kind = kind_of(identity->mode);
  census.entries.push_back(
      {Root::workspace, relative, kind, *identity, kind == Kind::git_file ? content_digest(parent_fd, DOT_GIT) : ""});
  if (kind != Kind::git_directory) return;
  if (auto opened = open_directory_at(parent_fd, DOT_GIT.data()))
    add_git_directory_contents(census, Root::workspace, opened->get(), relative);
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

/// How many threads share the looks at the status of `directories` directories.
std::size_t status_threads(std::size_t directories) {
  return std::min({MAX_STATUS_THREADS, usable_processors(), directories / MIN_DIRECTORIES_PER_THREAD});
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
      if (!directory.dot_git) continue;
      const int fd = chain_.open(directory.relative);
      if (fd >= 0) add_dot_git(census_, fd, fs::path(joined(directory.relative, DOT_GIT)));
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
    }
    // A directory taken from `earlier` is opened only when something must be looked at in it.
    auto opened = [&] {
      if (fd < 0) fd = chain_.open(relative);
      return fd;
    };
    if (directory.dot_git && opened() >= 0) add_dot_git(census_, fd, fs::path(joined(relative, DOT_GIT)));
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

/// A path a gitlink or ".gitmodules" names, as a place below the workspace: relative, with
/// neither "." nor ".." nor an empty component, and not inside a ".git".
std::optional<fs::path> linked_place(std::string_view text) {
  if (text.empty() || text.size() > MAX_POINTER_BYTES || text.front() == '/' ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path place;
  for (std::string_view component : split_on(text, '/')) {
    if (component.empty() || component == "." || component == ".." || component == DOT_GIT) return std::nullopt;
    place /= std::string(component);
  }
  return place;
}

/// The paths the workspace's ".gitmodules" gives its submodules, read as git reads it (by
/// git itself, from the text: the file is the sandbox's to write), bounded.
std::vector<std::string> gitmodules_paths(int workspace_fd) {
  auto text = read_regular_file_at(workspace_fd, ".gitmodules", MAX_GITMODULES_BYTES);
  if (!text) return {};
  CaptureOptions options;
  options.stdin_text = std::move(*text);
  options.working_directory = "/";
  options.environment = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                                 "GIT_CONFIG_GLOBAL=/dev/null", "HOME=/nonexistent"};
  options.max_output_bytes = MAX_GITMODULES_BYTES;
  options.timeout = std::chrono::seconds(10);
  auto listed =
      run_captured({"git", "config", "--file", "-", "--null", "--get-regexp", "^submodule\\..*\\.path$"}, options);
  std::vector<std::string> paths;
  if (!listed || !listed->status.success() || listed->stdout_truncated) return paths;
  for (std::string_view item : split_on(listed->stdout_text, '\0')) {
    const std::size_t value = item.find('\n');
    if (value != std::string_view::npos) paths.emplace_back(item.substr(value + 1));
  }
  return paths;
}

/// The gitlinks of the workspace's index.
std::vector<std::string> index_gitlink_paths(int workspace_fd) {
  auto git_dir = open_directory_at(workspace_fd, DOT_GIT.data());
  if (!git_dir) return {};
  auto links = read_index_gitlinks(git_dir->get());
  if (!links) return {};
  return std::move(*links);
}

/// Looks at every place a gitlink of the index or a path of ".gitmodules" names, whatever the
/// walk's bounds: git enters each of them.
void add_linked_places(GitCensus& census, int workspace_fd) {
  std::vector<std::string> named = index_gitlink_paths(workspace_fd);
  std::vector<std::string> from_gitmodules = gitmodules_paths(workspace_fd);
  named.insert(named.end(), std::make_move_iterator(from_gitmodules.begin()),
               std::make_move_iterator(from_gitmodules.end()));
  std::unordered_set<std::string> seen;
  for (const GitCensusEntry& entry : census.entries) {
    if (entry.root == Root::workspace) seen.insert(entry.relative.native());
  }
  for (const std::string& text : named) {
    auto place = linked_place(text);
    if (!place) continue;
    if (std::find(census.linked.begin(), census.linked.end(), *place) == census.linked.end()) {
      census.linked.push_back(*place);
    }
    if (!seen.insert((*place / DOT_GIT).native()).second) continue;
    auto directory = open_below(workspace_fd, *place);
    if (directory) add_dot_git(census, directory->get(), *place / DOT_GIT);
  }
}

/// Two entries for the same place, as it was: everything but the time it was made, which a
/// file system without birth times moves on with every change.
bool same_place(const GitCensusEntry& a, const GitCensusEntry& b) {
  return a.root == b.root && a.relative == b.relative && a.kind == b.kind && a.identity.device == b.identity.device &&
         a.identity.inode == b.identity.inode;
}

/// The root an entry is found below.
const fs::path* root_path(const GitCensusRoots& roots, Root root) {
  if (root == Root::workspace) return &roots.workspace;
  return roots.outside_common ? &*roots.outside_common : nullptr;
}

/// The device and inode that `path` leads to, links followed.
std::optional<std::pair<dev_t, ino_t>> leads_to(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

/// The git directories of a census, by device and inode.
class KnownGitDirectories {
 public:
  explicit KnownGitDirectories(const GitCensus& census) {
    for (const GitCensusEntry& entry : census.entries) {
      if (entry.kind == Kind::git_directory) known_.emplace_back(entry.identity.device, entry.identity.inode);
    }
  }

  /// Whether `path` leads to one of them.
  bool reached_from(const fs::path& path) const {
    auto target = leads_to(path);
    return target && std::find(known_.begin(), known_.end(), *target) != known_.end();
  }

 private:
  std::vector<std::pair<dev_t, ino_t>> known_;
};

/// The path a pointer file's text names, relative ones taken from `base`: a ".git" file's
/// "gitdir: <path>", a "commondir"'s whole text.
std::optional<fs::path> named_path(std::string_view text, std::string_view prefix, const fs::path& base) {
  text = trim_ascii_whitespace(text);
  if (!text.starts_with(prefix)) return std::nullopt;
  const fs::path named(std::string(trim_ascii_whitespace(text.substr(prefix.size()))));
  if (named.empty()) return std::nullopt;
  return named.is_absolute() ? named : base / named;
}

std::string quarantined(std::string_view name) { return fmt::format("{}{}", name, QUARANTINED_SUFFIX); }

/// Renames `name` in `directory_fd` to its quarantined name, replacing whatever has that name
/// (the sandbox may have put something there to stop the rename). False when `name` is not
/// there.
Result<bool> set_aside(int directory_fd, std::string_view name) {
  const std::string from(name);
  const std::string to = quarantined(name);
  struct stat status {};
  if (fstatat(directory_fd, from.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_failure(errno);
  }
  if (renameat(directory_fd, from.c_str(), directory_fd, to.c_str()) == 0) return true;
  if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return os_failure(errno);
  if (auto removed = remove_tree_at(directory_fd, to.c_str()); !removed) return std::unexpected(removed.error());
  if (renameat(directory_fd, from.c_str(), directory_fd, to.c_str()) != 0) return os_failure(errno);
  return true;
}

/// Moves every hook but git's samples from "hooks" into "hooks.kiv-quarantined"; "hooks"
/// that is no directory, or holds too much to move, is set aside whole.
Result<void> set_hooks_aside(int git_dir_fd) {
  auto hooks = open_directory_at(git_dir_fd, "hooks");
  if (!hooks) {
    if (hooks.error().os_code == ENOENT) return {};
    if (auto whole = set_aside(git_dir_fd, "hooks"); !whole) return std::unexpected(whole.error());
    return {};
  }
  auto entries = list_directory_entries(hooks->get(), MAX_HOOKS);
  if (!entries) return std::unexpected(entries.error());
  std::erase_if(*entries, [](const DirectoryEntry& entry) { return entry.name.ends_with(".sample"); });
  if (entries->empty()) return {};
  auto whole = [&]() -> Result<void> {
    if (auto set = set_aside(git_dir_fd, "hooks"); !set) return std::unexpected(set.error());
    return {};
  };
  if (entries->size() >= MAX_HOOKS) return whole();
  const std::string aside = quarantined("hooks");
  if (mkdirat(git_dir_fd, aside.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
  auto target = open_directory_at(git_dir_fd, aside.c_str());
  if (!target) {
    // Something else has the name: it goes, as anything set aside would replace it.
    if (auto removed = remove_tree_at(git_dir_fd, aside.c_str()); !removed) return std::unexpected(removed.error());
    if (mkdirat(git_dir_fd, aside.c_str(), 0700) != 0) return os_failure(errno);
    target = open_directory_at(git_dir_fd, aside.c_str());
    if (!target) return std::unexpected(target.error());
  }
  for (const DirectoryEntry& entry : *entries) {
    const char* name = entry.name.c_str();
    if (renameat(hooks->get(), name, target->get(), name) == 0) continue;
    if (errno == EISDIR || errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) {
      if (remove_tree_at(target->get(), name) && renameat(hooks->get(), name, target->get(), name) == 0) continue;
    }
    return whole();
  }
  return {};
}

/// Puts what git would run from the created git directory `relative` below `root_fd` out of
/// git's reach.
Result<void> quarantine_directory(int root_fd, const fs::path& root, const fs::path& relative,
                                  const KnownGitDirectories& known) {
  auto directory = open_below(root_fd, relative);
  if (!directory) return std::unexpected(directory.error());
  for (std::string_view name : {"config", "config.worktree"}) {
    if (auto set = set_aside(directory->get(), name); !set) return std::unexpected(set.error());
  }
  // A worktree's git directory made inside names the common directory it belongs to, one of
  // the census; anything else would bring in hooks and configuration from elsewhere.
  auto commondir = read_regular_file_at(directory->get(), "commondir", MAX_POINTER_BYTES);
  const auto common = commondir ? named_path(*commondir, "", root / relative) : std::nullopt;
  if (!common || !known.reached_from(*common)) {
    if (auto set = set_aside(directory->get(), "commondir"); !set) return std::unexpected(set.error());
  }
  return set_hooks_aside(directory->get());
}

/// Whether the ".git" file `entry` leads to a git directory of the census. A ".git" link never
/// counts: git makes none, and one the sandbox made may lead elsewhere by the next run.
bool leads_to_known(const GitCensusEntry& entry, const fs::path& root, int root_fd, const KnownGitDirectories& known) {
  if (entry.kind != Kind::git_file) return false;
  const fs::path path = root / entry.relative;
  auto parent = open_below(root_fd, entry.relative.parent_path());
  if (!parent) return false;
  auto content = read_regular_file_at(parent->get(), entry.relative.filename().native(), MAX_POINTER_BYTES);
  if (!content) return false;
  auto target = named_path(*content, "gitdir:", path.parent_path());
  return target && known.reached_from(*target);
}

std::string cut_short_warning(const GitCensus& census, const GitCensusBounds& bounds) {
  std::vector<std::string> shown;
  for (const fs::path& relative : census.unchecked) shown.push_back(escaped_path(census.roots.workspace / relative));
  std::string bound;
  if (census.entries_bound) bound = fmt::format("its {} entries", bounds.max_entries);
  if (census.depth_bound) {
    bound += fmt::format("{}its {} levels", bound.empty() ? "" : " and ", bounds.max_depth);
  }
  if (bound.empty()) bound = "the entries it could open";
  return fmt::format(
      "kiv looked for git repositories that appeared in {} during the run only as far as {}, and did not look in {}{}; "
      "look at what the agent added there with a file manager or `ls`, not git, before you use git there",
      escaped_path(census.roots.workspace), bound, fmt::join(shown, ", "),
      shown.empty() ? "some of its directories" : ", among others");
}

/// The `exec` lines of the rebase or sequencer state in the open directory `state_fd`: what
/// `--continue` would run.
std::vector<std::string> exec_lines(int state_fd) {
  std::vector<std::string> lines;
  for (const char* todo : {"git-rebase-todo", "todo"}) {
    auto text = read_regular_file_at(state_fd, todo, MAX_TODO_BYTES);
    if (!text) continue;
    for (std::string_view line : split_lines(*text)) {
      const std::string_view command = trim_ascii_whitespace(line);
      if (!command.starts_with("exec ") && !command.starts_with("x ") && !command.starts_with("exec\t") &&
          !command.starts_with("x\t")) {
        continue;
      }
      if (lines.size() == MAX_QUOTED_EXEC_LINES) {
        lines.emplace_back("…");
        return lines;
      }
      lines.push_back(escaped_text(command.substr(0, std::min<std::size_t>(command.size(), MAX_QUOTED_EXEC_BYTES))));
    }
  }
  return lines;
}

/// Sets the rebase or sequencer state `entry` aside, quoting the commands it held.
std::string quarantine_state(int root_fd, const fs::path& path, const GitCensusEntry& entry) {
  const std::string name = entry.relative.filename().native();
  auto parent = open_below(root_fd, entry.relative.parent_path());
  Result<bool> set = parent ? set_aside(parent->get(), name) : Result<bool>(std::unexpected(parent.error()));
  if (set && !*set) return {};
  const std::string appeared = fmt::format(
      "the rebase or sequencer state {} appeared in a git directory of the workspace during the run (the sandbox's or "
      "another program's)",
      escaped_path(path));
  if (!set) {
    return fmt::format("{}; kiv could not rename it ({}): remove it before you run `git rebase --continue` or "
                       "`git cherry-pick --continue` there",
                       appeared, set.error().display());
  }
  std::vector<std::string> commands;
  if (auto moved = open_directory_at(parent->get(), quarantined(name).c_str())) commands = exec_lines(moved->get());
  return fmt::format("{}; kiv renamed it to {}, so `--continue` does not run what it holds{}", appeared,
                     escaped_text(quarantined(name)),
                     commands.empty() ? std::string()
                                      : fmt::format(", among it: {}", fmt::join(commands, " | ")));
}

/// Whether the census `before` listed the directory that holds `entry` of the workspace, or
/// would have had it made no bound stop it.
bool parent_listed(const std::unordered_set<std::string_view>& listed, const GitCensusEntry& entry) {
  return listed.contains(entry.relative.parent_path().native());
}

/// Whether what was made at `made` (`born` telling whether that is a birth) was made after a
/// run that ended at `ended`, and so is none of its doing.
bool made_after(const std::optional<FileTime>& ended, FileTime made, bool born) {
  return ended && born && made > *ended;
}

/// Sets aside what of `GIT_DIRECTORY_MARKERS` appeared in walked directories that git now takes
/// for git directories and did not before.
void quarantine_git_like(const GitCensus& before, const GitCensus& now, const std::optional<FileTime>& ended,
                         Warnings& warnings) {
  std::unordered_map<std::string_view, const GitCensusDirectory*> was;
  UniqueFd root_fd;
  for (const GitCensusDirectory& directory : now.directories) {
    if (!directory.git_directory()) continue;
    if (was.empty()) {
      for (const GitCensusDirectory& old : before.directories) was.emplace(old.relative, &old);
    }
    auto earlier = was.find(directory.relative);
    const GitCensusDirectory* old = earlier == was.end() ? nullptr : earlier->second;
    if (old && old->git_directory()) continue;
    std::vector<std::string> appeared;
    for (const GitCensusMarker& marker : directory.markers) {
      // A file removed and made again may get the inode number it had; its birth (or change)
      // time tells them apart.
      const bool there_before = old && std::any_of(old->markers.begin(), old->markers.end(), [&](const auto& m) {
                                  return m.name == marker.name && m.inode == marker.inode && m.made == marker.made &&
                                         m.born == marker.born;
                                });
      if (!there_before && !made_after(ended, marker.made, marker.born)) appeared.push_back(marker.name);
    }
    if (appeared.empty()) continue;
    if (!root_fd) root_fd = UniqueFd(open(now.roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path path = now.roots.workspace / directory.relative;
    auto opened =
        root_fd ? open_below(root_fd.get(), fs::path(directory.relative)) : Result<UniqueFd>(os_failure(errno));
    std::vector<std::string> renamed;
    std::optional<Error> failure;
    for (const std::string& name : appeared) {
      auto set = opened ? set_aside(opened->get(), name) : Result<bool>(std::unexpected(opened.error()));
      if (set && *set) renamed.push_back(escaped_text(name));
      if (!set && !failure) failure = set.error();
    }
    const std::string became = fmt::format(
        "{} became a git directory during the run (the sandbox's doing or another program's)", escaped_path(path));
    if (failure) {
      warnings.warning(fmt::format("{}, and git would run its configuration; kiv could not put it out of git's reach "
                                   "({}): look at it before you use git there",
                                   became, failure->display()));
    } else if (!renamed.empty()) {
      warnings.warning(fmt::format("{}; kiv renamed what appeared there ({}) with {} appended, so git no longer "
                                   "takes it for one",
                                   became, fmt::join(renamed, ", "), QUARANTINED_SUFFIX));
    }
  }
}

/// A record's fields: each ends with a NUL.
class RecordFields {
 public:
  explicit RecordFields(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    const std::size_t end = text_.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = text_.substr(0, end);
    text_.remove_prefix(end + 1);
    return field;
  }

  template <typename Value>
  bool number(Value& value) {
    auto field = next();
    unsigned long long parsed = 0;
    if (!field || !parse_unsigned(*field, static_cast<unsigned long long>(std::numeric_limits<Value>::max()), parsed)) {
      return false;
    }
    value = static_cast<Value>(parsed);
    return true;
  }

  bool flag(bool& value) {
    auto field = next();
    if (!field || (*field != "0" && *field != "1")) return false;
    value = *field == "1";
    return true;
  }

  bool relative(fs::path& value) {
    std::string text;
    if (!relative(text)) return false;
    value = fs::path(std::move(text));
    return true;
  }

  bool relative(std::string& value) {
    auto field = next();
    if (!field || (!field->empty() && field->front() == '/')) return false;
    value.assign(*field);
    return true;
  }

  /// A count of items of at least `fields_each` fields each that the rest can hold.
  bool count(std::size_t& value, std::size_t fields_each) {
    return number(value) && value <= text_.size() / std::max<std::size_t>(fields_each, 1);
  }

  bool at_end() const { return text_.empty(); }

 private:
  std::string_view text_;
};

void add_field(std::string& text, std::string_view value) {
  text += value;
  text += '\0';
}

void add_number(std::string& text, std::int64_t value) {
  fmt::format_to(std::back_inserter(text), "{}", value);
  text += '\0';
}
void add_number(std::string& text, std::uint64_t value) {
  fmt::format_to(std::back_inserter(text), "{}", value);
  text += '\0';
}
void add_flag(std::string& text, bool value) { add_field(text, value ? "1" : "0"); }

bool read_time(RecordFields& fields, FileTime& time) {
  return fields.number(time.seconds) && fields.number(time.nanoseconds);
}

}  // namespace

Result<void> set_git_directory_aside(int git_directory_fd) {
  for (std::string_view name : {"config", "config.worktree", "commondir"}) {
    if (auto set = set_aside(git_directory_fd, name); !set) return std::unexpected(set.error());
  }
  return set_hooks_aside(git_directory_fd);
}

bool GitCensusDirectory::git_directory() const {
  auto has = [this](std::string_view name) {
    return std::any_of(markers.begin(), markers.end(), [&](const GitCensusMarker& marker) { return marker.name == name; });
  };
  return has("HEAD") && ((has("objects") && has("refs")) || has("commondir"));
}

namespace {

/// Adds the git directory `common`, outside the workspace of `census`, and what it keeps.
void add_common_root(GitCensus& census, const fs::path& common) {
  census.roots.outside_common = common;
  UniqueFd directory(open(common.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return;
  if (auto identity = entry_identity(directory.get(), "")) {
    census.entries.push_back({Root::common, fs::path(), Kind::git_directory, *identity, {}});
    add_git_directory_contents(census, Root::common, directory.get(), fs::path());
  }
}

/// `take_git_census_since`; with `movable`, the directories of `earlier` may be taken from it.
/// Those are of the workspace alone: an earlier census of the same workspace serves whatever
/// common directory it had.
/// With `matches_earlier`, whether the census is `earlier`'s but for the time: every directory
/// taken from it and the same places found.
/// With `unchanged_directories`, as `take_git_census_since`.
GitCensus take_census(const GitCensusRoots& roots, const GitCensus* earlier, std::vector<GitCensusDirectory>* movable,
                      const GitCensusBounds& bounds, std::stop_token stop = {}, bool* matches_earlier = nullptr,
                      ReadyThreads* ready = nullptr, bool* unchanged_directories = nullptr) {
  GitCensus census;
  census.roots.workspace = roots.workspace;
  census.taken = FileTime::now();
  if (earlier && earlier->roots.workspace != roots.workspace) earlier = nullptr;
  if (roots.outside_common) add_common_root(census, *roots.outside_common);
  UniqueFd workspace(open(roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace) return census;
  // Taken before the walk, which may move the directories out of `earlier`.
  const std::size_t earlier_directories = earlier ? earlier->directories.size() : 0;
  WorkspaceWalk walk(census, workspace.get(), bounds, earlier, movable, stop, ready, unchanged_directories != nullptr);
  walk.run(workspace.get(), stop);
  if (unchanged_directories != nullptr) *unchanged_directories = walk.left_unchanged();
  add_linked_places(census, workspace.get());
  if (matches_earlier) {
    *matches_earlier = earlier != nullptr && !walk.listed_any() &&
                       earlier_directories == census.directories.size() && earlier->roots == census.roots &&
                       earlier->entries == census.entries && earlier->linked == census.linked &&
                       earlier->unchecked == census.unchecked && earlier->truncated == census.truncated &&
                       earlier->entries_bound == census.entries_bound && earlier->depth_bound == census.depth_bound;
  }
  return census;
}

/// A census kept for the next run, with the text it was read from.
struct KeptCensus {
  GitCensus census;
  MappedFile text;
};

/// The census kept in `runtime_dir` for `workspace`, whatever its common directory.
std::optional<KeptCensus> load_workspace_cache(const fs::path& runtime_dir, const fs::path& workspace) {
  UniqueFd directory = open_private_directory(runtime_dir);
  if (!directory) return std::nullopt;
  // Mapped, not read: the file is only ever replaced by a rename, and its pages cost no fresh
  // memory.
  auto text = MappedFile::open_at(directory.get(), git_census_cache_path(runtime_dir, workspace).filename().native(),
                                  MAX_RECORD_BYTES);
  if (!text) return std::nullopt;
  auto census = parse_git_census(text->text());
  if (!census || census->roots.workspace != workspace) return std::nullopt;
  return KeptCensus{std::move(*census), std::move(*text)};
}

}  // namespace

GitCensus take_git_census_since(const GitCensusRoots& roots, const GitCensus* earlier, const GitCensusBounds& bounds,
                                ReadyThreads* ready, bool* unchanged_directories) {
  return take_census(roots, earlier, nullptr, bounds, {}, nullptr, ready, unchanged_directories);
}

GitCensus take_git_census(const GitCensusRoots& roots, const GitCensusBounds& bounds) {
  std::optional<KeptCensus> cached = load_workspace_cache(runtime_dir_path(), roots.workspace);
  return take_census(roots, cached ? &cached->census : nullptr, cached ? &cached->census.directories : nullptr, bounds);
}

RecordedGitCensus take_workspace_census(const fs::path& workspace, const fs::path& runtime_dir, std::stop_token stop,
                                        const GitCensusBounds& bounds) {
  const GitCensusRoots roots{workspace, std::nullopt};
  std::optional<KeptCensus> cached = load_workspace_cache(runtime_dir, workspace);
  RecordedGitCensus taken;
  if (cached) {
    if (const std::size_t threads = status_threads(cached->census.directories.size()); threads > 1) {
      taken.helpers = std::make_unique<ReadyThreads>(threads - 1);
    }
  }
  taken.census = take_census(roots, cached ? &cached->census : nullptr, cached ? &cached->census.directories : nullptr,
                             bounds, stop, &taken.matches_cache, taken.helpers.get());
  taken.record = taken.matches_cache ? GitCensusRecord(std::move(cached->text), taken.census.taken)
                                     : GitCensusRecord(git_census_record(taken.census));
  return taken;
}

GitCensusRecord::GitCensusRecord(MappedFile kept, FileTime taken) : kept_(std::move(kept)) {
  // The time follows the magic, the version and the two roots, and is two fields long.
  const std::string_view text = kept_.text();
  std::size_t begin = 0;
  for (int field = 0; field < 4; ++field) begin = text.find('\0', begin) + 1;
  std::size_t end = begin;
  for (int field = 0; field < 2; ++field) end = text.find('\0', end) + 1;
  time_begin_ = begin;
  time_end_ = end;
  add_number(made_, taken.seconds);
  add_number(made_, taken.nanoseconds);
}

std::vector<std::string_view> GitCensusRecord::pieces() const {
  const std::string_view kept = kept_.text();
  if (kept.empty()) return {made_};
  return {kept.substr(0, time_begin_), made_, kept.substr(time_end_)};
}

bool same_places(const GitCensus& a, const GitCensus& b, bool directories_too) {
  return a.roots == b.roots && a.entries == b.entries && a.truncated == b.truncated &&
         a.entries_bound == b.entries_bound && a.depth_bound == b.depth_bound && a.unchecked == b.unchecked &&
         (!directories_too || a.directories == b.directories) && a.linked == b.linked;
}

void add_outside_common(GitCensus& census, const fs::path& common) { add_common_root(census, common); }

fs::path git_census_cache_path(const fs::path& runtime_dir, const fs::path& workspace) {
  return runtime_dir / fmt::format("{}{}", CACHE_PREFIX, sha256_hex(workspace.native()).substr(0, 16));
}

std::optional<GitCensus> load_git_census_cache(const fs::path& runtime_dir, const GitCensusRoots& roots) {
  auto cached = load_workspace_cache(runtime_dir, roots.workspace);
  if (!cached || cached->census.roots != roots) return std::nullopt;
  return std::move(cached->census);
}

void store_git_census_cache(const fs::path& runtime_dir, const GitCensus& census) {
  auto directory = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!directory) return;
  (void)replace_private_file(directory->get(),
                             git_census_cache_path(runtime_dir, census.roots.workspace).filename().native(),
                             git_census_record(census));
}

std::vector<GitCensusEntry> created_since(const GitCensus& before, const GitCensus& now,
                                          std::optional<FileTime> ended) {
  std::unordered_set<std::string_view> listed;
  if (before.truncated) {
    for (const GitCensusDirectory& directory : before.directories) listed.insert(directory.relative);
  }
  std::vector<GitCensusEntry> created;
  for (const GitCensusEntry& entry : now.entries) {
    if (made_after(ended, entry.identity.made, entry.identity.born)) continue;
    auto earlier = std::find_if(before.entries.begin(), before.entries.end(),
                                [&](const GitCensusEntry& was) { return same_place(was, entry); });
    if (earlier != before.entries.end()) {
      // A directory made anew may get the inode number of one removed; its birth tells. The
      // same ".git" file, written over, may name another git directory now.
      const bool born_since = entry.identity.born && entry.identity.made >= before.taken;
      if (born_since || (entry.kind == Kind::git_file && earlier->digest != entry.digest)) created.push_back(entry);
      continue;
    }
    // A place `before` did not have is new, however old what is there: an old directory
    // renamed into place keeps its birth. Only where a bound kept `before` from listing the
    // directory that holds a ".git" does its birth tell, unless git enters it as a submodule.
    const bool unlisted = before.truncated && entry.root == Root::workspace && entry.relative.filename() == DOT_GIT &&
                          !parent_listed(listed, entry) &&
                          std::find(now.linked.begin(), now.linked.end(), entry.relative.parent_path()) ==
                              now.linked.end();
    if (!unlisted || entry.identity.made >= before.taken) created.push_back(entry);
  }
  return created;
}

Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds,
                            std::optional<FileTime> ended) {
  Warnings warnings;
  const KnownGitDirectories known(now);
  for (const GitCensusEntry& entry : created_since(before, now, ended)) {
    const fs::path* root = root_path(now.roots, entry.root);
    if (root == nullptr) continue;
    const fs::path path = *root / entry.relative;
    UniqueFd root_fd(open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entry.kind == Kind::state) {
      if (!root_fd) continue;
      if (std::string said = quarantine_state(root_fd.get(), path, entry); !said.empty()) warnings.warning(said);
      continue;
    }
    if (entry.kind == Kind::git_directory) {
      auto done =
          root_fd ? quarantine_directory(root_fd.get(), *root, entry.relative, known) : Result<void>(os_failure(errno));
      if (done) {
        warnings.warning(fmt::format(
            "the git repository {} appeared in the workspace during the run (the sandbox's or another program's); "
            "kiv renamed its config to config{} and moved its hooks into hooks{}, so git runs nothing from it",
            escaped_path(path), QUARANTINED_SUFFIX, QUARANTINED_SUFFIX));
      } else {
        warnings.warning(fmt::format(
            "the git repository {} appeared in the workspace during the run (the sandbox's or another program's), and "
            "git would run its configuration and hooks; kiv could not put them out of git's reach ({}): look at it "
            "before you use git there",
            escaped_path(path), done.error().display()));
      }
      continue;
    }
    // A ".git" file that leads to a git directory of the census needs nothing more; a link is
    // set aside wherever it leads.
    if (root_fd && entry.relative.filename() == DOT_GIT && leads_to_known(entry, *root, root_fd.get(), known)) {
      continue;
    }
    auto parent =
        root_fd ? open_below(root_fd.get(), entry.relative.parent_path()) : Result<UniqueFd>(os_failure(errno));
    Result<bool> set = parent ? set_aside(parent->get(), entry.relative.filename().native())
                              : Result<bool>(std::unexpected(parent.error()));
    if (set && !*set) continue;
    const std::string appeared = fmt::format(
        "{} appeared in the workspace during the run (the sandbox's or another program's) and could lead git to hooks "
        "and configuration kiv cannot check",
        escaped_path(path));
    if (set) {
      warnings.warning(
          fmt::format("{}; kiv renamed it to {}", appeared, escaped_text(quarantined(entry.relative.filename().native()))));
    } else {
      warnings.warning(fmt::format("{}; kiv could not rename it ({}): remove it before you use git there", appeared,
                                   set.error().display()));
    }
  }
  quarantine_git_like(before, now, ended, warnings);
  if (now.truncated) warnings.warning(cut_short_warning(now, bounds));
  return warnings;
}

std::string git_census_record(const GitCensus& census) {
  std::string text;
  // Room for what a directory or an entry takes as a rule: growing a record of a few hundred
  // kilobytes step by step touches many more pages than it keeps.
  text.reserve(4096 + census.directories.size() * 128 + census.entries.size() * 256);
  add_field(text, RECORD_MAGIC);
  add_field(text, RECORD_VERSION);
  add_field(text, census.roots.workspace.native());
  add_field(text, census.roots.outside_common ? census.roots.outside_common->native() : "");
  add_number(text, census.taken.seconds);
  add_number(text, census.taken.nanoseconds);
  add_flag(text, census.truncated);
  add_flag(text, census.entries_bound);
  add_flag(text, census.depth_bound);
  add_number(text, std::uint64_t{census.unchecked.size()});
  for (const fs::path& relative : census.unchecked) add_field(text, relative.native());
  add_number(text, std::uint64_t{census.entries.size()});
  for (const GitCensusEntry& entry : census.entries) {
    add_field(text, std::string(1, static_cast<char>(entry.root)));
    add_field(text, std::string(1, static_cast<char>(entry.kind)));
    add_number(text, std::uint64_t{entry.identity.device});
    add_number(text, std::uint64_t{entry.identity.inode});
    add_number(text, std::uint64_t{entry.identity.mode});
    add_number(text, entry.identity.made.seconds);
    add_number(text, entry.identity.made.nanoseconds);
    add_flag(text, entry.identity.born);
    add_field(text, entry.digest);
    add_field(text, entry.relative.native());
  }
  add_number(text, std::uint64_t{census.linked.size()});
  for (const fs::path& relative : census.linked) add_field(text, relative.native());
  add_number(text, std::uint64_t{census.directories.size()});
  for (const GitCensusDirectory& directory : census.directories) {
    add_field(text, directory.relative);
    add_number(text, std::uint64_t{directory.device});
    add_number(text, std::uint64_t{directory.inode});
    add_number(text, directory.changed.seconds);
    add_number(text, directory.changed.nanoseconds);
    add_number(text, std::uint64_t{directory.entries});
    add_flag(text, directory.dot_git);
    add_number(text, std::uint64_t{directory.subdirectories.size()});
    for (const std::string& name : directory.subdirectories) add_field(text, name);
    add_number(text, std::uint64_t{directory.markers.size()});
    for (const GitCensusMarker& marker : directory.markers) {
      add_field(text, marker.name);
      add_number(text, std::uint64_t{marker.inode});
      add_number(text, marker.made.seconds);
      add_number(text, marker.made.nanoseconds);
      add_flag(text, marker.born);
    }
  }
  return text;
}

Result<GitCensus> parse_git_census(std::string_view record) {
  RecordFields fields(record);
  auto magic = fields.next();
  auto version = fields.next();
  if (!magic || *magic != RECORD_MAGIC || !version || *version != RECORD_VERSION) {
    return fail("not a census record kiv can read");
  }
  GitCensus census;
  auto workspace = fields.next();
  auto common = fields.next();
  if (!workspace || workspace->empty() || workspace->front() != '/' || !common) {
    return fail("the census record names no workspace");
  }
  census.roots.workspace = fs::path(std::string(*workspace));
  if (!common->empty()) census.roots.outside_common = fs::path(std::string(*common));
  if (!read_time(fields, census.taken) || !fields.flag(census.truncated) || !fields.flag(census.entries_bound) ||
      !fields.flag(census.depth_bound)) {
    return fail("the census record's time is not readable");
  }
  std::size_t count = 0;
  if (!fields.count(count, 1)) return fail("the census record is cut short");
  census.unchecked.resize(count);
  for (fs::path& relative : census.unchecked) {
    if (!fields.relative(relative)) return fail("the census record is cut short");
  }
  if (!fields.count(count, 10)) return fail("the census record is cut short");
  census.entries.resize(count);
  for (GitCensusEntry& entry : census.entries) {
    auto root = fields.next();
    auto kind = fields.next();
    if (!root || (*root != "w" && *root != "c")) return fail("a census record entry has no root");
    if (!kind || kind->size() != 1 || std::string_view("dflos").find(kind->front()) == std::string_view::npos) {
      return fail("a census record entry has no kind");
    }
    entry.root = static_cast<Root>(root->front());
    entry.kind = static_cast<Kind>(kind->front());
    if (!fields.number(entry.identity.device) || !fields.number(entry.identity.inode) ||
        !fields.number(entry.identity.mode) || !read_time(fields, entry.identity.made)) {
      return fail("a census record entry has an unreadable number");
    }
    if (!fields.flag(entry.identity.born)) return fail("a census record entry has no birth flag");
    auto digest = fields.next();
    if (!digest || !fields.relative(entry.relative)) return fail("a census record entry lies outside its root");
    entry.digest = std::string(*digest);
  }
  if (!fields.count(count, 1)) return fail("the census record is cut short");
  census.linked.resize(count);
  for (fs::path& relative : census.linked) {
    if (!fields.relative(relative)) return fail("the census record is cut short");
  }
  if (!fields.count(count, 9)) return fail("the census record is cut short");
  census.directories.resize(count);
  for (GitCensusDirectory& directory : census.directories) {
    std::size_t subdirectories = 0;
    std::size_t markers = 0;
    if (!fields.relative(directory.relative) || !fields.number(directory.device) || !fields.number(directory.inode) ||
        !read_time(fields, directory.changed) || !fields.number(directory.entries) || !fields.flag(directory.dot_git) ||
        !fields.count(subdirectories, 1)) {
      return fail("a census record directory is not readable");
    }
    directory.subdirectories.resize(subdirectories);
    for (std::string& name : directory.subdirectories) {
      auto field = fields.next();
      if (!field || field->empty() || field->find('/') != std::string_view::npos) {
        return fail("a census record directory is not readable");
      }
      name = std::string(*field);
    }
    if (!fields.count(markers, 5)) return fail("a census record directory is not readable");
    directory.markers.resize(markers);
    for (GitCensusMarker& marker : directory.markers) {
      auto name = fields.next();
      if (!name || !fields.number(marker.inode) || !read_time(fields, marker.made) || !fields.flag(marker.born)) {
        return fail("a census record directory is not readable");
      }
      marker.name = std::string(*name);
    }
  }
  if (!fields.at_end()) return fail("the census record goes on after its end");
  return census;
}

}  // namespace kiv
