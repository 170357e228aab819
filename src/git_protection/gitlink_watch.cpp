#include "git_protection/gitlink_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "git/index_gitlinks.h"
#include "git/index_via_git.h"
#include "git_protection/git_metadata_watcher.h"
#include "git_protection/linked_places.h"
#include "git_protection/nested_git_directories.h"
#include "git_protection/pointer_digest.h"
#include "git_protection/set_aside.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/entry_identity.h"
#include "util/paths.h"
#include "util/warnings.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// How long an index may stay unreadable to kiv, written to meanwhile or not, before git is
/// asked: one written in place is seen half written.
constexpr std::chrono::milliseconds UNREADABLE_SETTLE{50};
/// How long git may take to answer about an index kiv cannot read, counted from when kiv
/// could not, before the sandbox is stopped; its answer is still taken when it comes.
constexpr std::chrono::seconds GIT_ANSWER_WAIT{2};
/// A write seen is read again this long after, once the file system's clock has moved on: a
/// change made within the same tick of it shows no new time.
constexpr std::chrono::milliseconds REREAD_AFTER_WRITE{20};
/// Places inotify does not watch named one by one; a count for the rest.
constexpr std::size_t MAX_UNWATCHED_NAMED = 10;

std::optional<FileKey> identity_of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::nullopt;
  return FileKey{status.st_dev, status.st_ino};
}

std::string joined(std::string_view relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  return fmt::format("{}/{}", relative, name);
}

/// The components of a '/'-separated path.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> components;
  while (!path.empty()) {
    const std::size_t end = std::min(path.find('/'), path.size());
    if (end > 0) components.emplace_back(path.substr(0, end));
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return components;
}

/// `relative` below `base`, both '/'-separated below the same root, or nothing when it is not
/// there.
std::optional<std::string> below(std::string_view path, std::string_view base) {
  if (base.empty()) return std::string(path);
  if (path == base) return std::string();
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    return std::string(path.substr(base.size() + 1));
  }
  return std::nullopt;
}

/// Whether what `identity` describes was made at or after `since`.
bool made_since(const EntryIdentity& identity, FileTime since) { return identity.made >= since; }

/// Whether someone may write the open regular file `fd` in place: it is open for writing
/// somewhere (a shared writable mapping keeps it so), or that cannot be told. A read lease is
/// granted only while nobody has the file open for writing; it is given back at once.
bool open_for_writing(int fd) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return true;
}

Result<IndexGitlinks> real_index_reader(int git_directory_fd, std::string_view name, const IndexReadLimits& limits,
                                        std::optional<ObjectFormat> format) {
  return read_index_gitlinks(git_directory_fd, name, limits, format);
}

}  // namespace

GitlinkBounds gitlink_bounds_after(const GitCensus& before) {
  GitlinkBounds bounds;
  // What the rule reads of the census, kept: the census itself need not outlive the watch.
  GitCensus sizes;
  sizes.indexes = before.indexes;
  sizes.gitlinks = before.gitlinks;
  bounds.index_bytes = [sizes = std::move(sizes)](const FileKey& git_directory) {
    return index_bytes_allowed_after(sizes, git_directory);
  };
  bounds.allowed = gitlinks_allowed_after(before);
  bounds.before = before.gitlinks;
  return bounds;
}

bool IndexStatus::operator==(const IndexStatus& other) const {
  return present == other.present && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

GitlinkWatch::GitlinkWatch(WorkTreeIndex root, const GitMetadataWatch& protected_directories, std::set<FileKey> known,
                           FileTime run_started, Owner owner, GitlinkBounds bounds,
                           std::map<FileKey, std::string> pointers)
    : root_(std::move(root)),
      protected_(protected_directories),
      known_(std::move(known)),
      pointers_(std::move(pointers)),
      run_started_(run_started),
      owner_(std::move(owner)),
      bounds_(bounds) {
  if (!owner_.read_index) owner_.read_index = real_index_reader;
  if (owner_.journal != nullptr) journal_ = owner_.journal;
  struct stat root_git {};
  const bool root_there = stat(root_.git_directory.c_str(), &root_git) == 0;
  for (const GitMetadataWatch::Directory& directory : protected_.directories) {
    auto identity = directory.fd ? identity_of(directory.fd.get()) : std::nullopt;
    if (!identity) continue;
    known_.insert(*identity);
    if (root_there && identity->device == root_git.st_dev && identity->inode == root_git.st_ino) {
      root_directory_ = &directory;
    }
  }
  if (root_directory_ == nullptr && root_there) {
    // Not mounted for the sandbox: it cannot write this index, but it can put a repository at
    // a place the index names.
    UniqueFd held(open(root_.git_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held) root_directory_ = hold(std::move(held), root_.git_directory);
  }
  if (root_directory_ != nullptr) {
    const GitMetadataWatch::Directory* common = nullptr;
    for (const GitMetadataWatch::Directory& directory : protected_.directories) {
      if (protected_.common && directory.fd && directory.path == *protected_.common) common = &directory;
    }
    root_format_ = work_tree_object_format(root_directory_->fd.get(), common ? common->fd.get() : -1);
  }
  if (auto inside = below(root_.workspace.native(), root_.work_tree.native())) {
    workspace_relative_ = *inside;
    if (root_.work_tree_fd) {
      if (auto opened = open_directory_beneath(root_.work_tree_fd.get(), workspace_relative_, LinkInPath::refuse,
                                               MissingDirectories::fail)) {
        workspace_fd_ = std::move(*opened);
      }
    }
  }
}

GitlinkWatch::~GitlinkWatch() { finish(); }

void GitlinkWatch::finish() {
  if (git_answer_.valid()) git_answer_.wait();
  if (unsaid_unwatched_ > 0) {
    owner_.warn(
        fmt::format("{}kiv could not watch {} more places the host's git follows, and looked at them on a "
                    "clock instead",
                    WARNING_PREFIX, unsaid_unwatched_));
    unsaid_unwatched_ = 0;
  }
}

bool GitlinkWatch::active() const { return root_directory_ != nullptr && workspace_fd_; }

fs::path GitlinkWatch::root_index() const { return root_directory_->path / "index"; }

IndexStatus GitlinkWatch::status_of(const GitMetadataWatch::Directory& directory, const char* name) const {
  struct stat status {};
  if (fstatat(directory.fd.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return IndexStatus{status.st_ino, status.st_size, status.st_mtim, status.st_ctim, true};
}

bool GitlinkWatch::may_be_written(const FollowedIndex& index) const {
  if (index.index_file.may_be_written) return true;
  return std::any_of(index.shared_files.begin(), index.shared_files.end(),
                     [](const FollowedFile& file) { return file.may_be_written; });
}

std::optional<Clock::time_point> GitlinkWatch::next_look() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point when) {
    if (!next || when < *next) next = when;
  };
  const Clock::time_point now = Clock::now();
  if (needs_polling_) consider(now + WATCH_POLL_INTERVAL);
  if (git_answer_.valid()) consider(now + bounds_.status_period);
  if (reread_after_write_ != Clock::time_point::max()) consider(reread_after_write_);
  for (const auto& [identity, index] : followed_) {
    if (index.unreadable_since) consider(now + bounds_.status_period);
    if (may_be_written(index)) {
      consider(now + bounds_.status_period);
      consider(next_forced_read_);
    }
  }
  return next;
}

bool GitlinkWatch::EntrySeen::operator==(const EntrySeen& other) const {
  return device == other.device && inode == other.inode && mode == other.mode &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<GitlinkWatch::EntrySeen> GitlinkWatch::entry_seen(int directory_fd, const std::string& name) {
  struct stat status {};
  if (fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntrySeen{status.st_dev, status.st_ino, status.st_mode, status.st_ctim};
}

bool GitlinkWatch::look_due(Clock::time_point now) const {
  if (git_answer_.valid() || now >= reread_after_write_ || polls_whole_) return true;
  for (const auto& [identity, index] : followed_) {
    if (index.unreadable_since || may_be_written(index)) return true;
  }
  // Only a poll is due: a look only where a directory inotify does not watch changed.
  for (const auto& [identity, watched] : watched_) {
    if (watched.descriptor >= 0) continue;
    for (const auto& [name, seen] : watched.seen) {
      if (entry_seen(watched.held.get(), name) != seen) return true;
    }
  }
  return false;
}

bool GitlinkWatch::watch_dropped(int watch_descriptor) {
  bool ours = false;
  for (auto& [identity, watched] : watched_) {
    if (watched.descriptor != watch_descriptor) continue;
    // Asked for again at the look this brings, where the directory still leads.
    watched.descriptor = -1;
    ours = true;
  }
  for (auto& [identity, index] : followed_) {
    for (FollowedFile* file : [&index] {
           std::vector<FollowedFile*> files{&index.index_file};
           for (FollowedFile& shared : index.shared_files) files.push_back(&shared);
           return files;
         }()) {
      if (file->watch != watch_descriptor) continue;
      // Gone from its directory: whatever holds it open may still write it, unheard.
      file->watch = -1;
      file->may_be_written = true;
      ours = true;
    }
  }
  return ours;
}

bool GitlinkWatch::concerns(int watch_descriptor, const std::string& name, bool opened_only) {
  if (name.empty()) {
    // An event of a followed index file itself. Its opening says nothing by itself (the host's
    // own git opens it, and so does this watch): only one that leaves it open for writing, which
    // the next look then follows on a clock.
    for (auto& [identity, index] : followed_) {
      for (FollowedFile* file : [&index] {
             std::vector<FollowedFile*> files{&index.index_file};
             for (FollowedFile& shared : index.shared_files) files.push_back(&shared);
             return files;
           }()) {
        if (file->watch != watch_descriptor || !file->fd) continue;
        const bool was = file->may_be_written;
        file->may_be_written = open_for_writing(file->fd.get());
        if (was && !file->may_be_written) index.writer_left = true;
        if (!opened_only || file->may_be_written != was) return true;
      }
    }
    return false;
  }
  if (name == "index" || name.starts_with("sharedindex.")) return true;
  for (const auto& [identity, watched] : watched_) {
    if (watched.descriptor == watch_descriptor && watched.names.contains(name)) return true;
  }
  return false;
}

GitlinkWatch::FollowedIndex& GitlinkWatch::followed(const GitMetadataWatch::Directory& directory,
                                                    const FileKey& identity, const std::string& work_tree) {
  FollowedIndex& index = followed_[identity];
  index.directory = &directory;
  index.work_tree = work_tree;
  if (index.byte_bound == 0) index.byte_bound = bounds_.index_bytes ? bounds_.index_bytes(identity) : NEW_INDEX_BYTES_AFTER;
  return index;
}

void GitlinkWatch::look_before_run() {
  if (!active()) return;
  // What the user had is followed whatever its size; beyond it, the bounds.
  before_run_ = true;
  look(Reading::all);
  before_run_ = false;
}

void GitlinkWatch::look(Reading reading) {
  if (!active()) return;
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + bounds_.look_time;
  wanted_.clear();
  needs_polling_ = false;
  polls_whole_ = false;
  changed_ = false;
  std::set<FileKey> visited;
  std::deque<std::pair<const GitMetadataWatch::Directory*, std::string>> pending;
  pending.emplace_back(root_directory_, std::string());
  std::size_t places = 0;
  bool cut = false;
  auto out_of_time = [&] {
    if (before_run_ || Clock::now() <= deadline) return false;
    too_slow();
    return true;
  };
  while (!pending.empty() && !cut) {
    if (out_of_time()) {
      cut = true;
      break;
    }
    auto [directory, work_tree] = std::move(pending.front());
    pending.pop_front();
    auto identity = identity_of(directory->fd.get());
    if (!identity || !visited.insert(*identity).second) continue;
    if (!before_run_ && visited.size() > bounds_.allowed.repositories) {
      too_much(fmt::format("more than {} repositories through gitlinks ({} more than before the run)",
                           bounds_.allowed.repositories, bounds_.allowed.repositories - bounds_.before.repositories));
      cut = true;
      break;
    }
    FollowedIndex& index = followed(*directory, *identity, work_tree);
    read_index(index, reading, deadline);
    // The index is renamed into this directory, or a shared one written beside it (named, for
    // a directory looked at on the clock).
    want_watch(directory->fd.get(), directory->path, "index");
    for (const std::string& shared : index.shared_names) want_watch(directory->fd.get(), directory->path, shared);
    if (index.void_index) continue;
    std::vector<std::string> refused;
    std::copy_if(index.gitlinks.begin(), index.gitlinks.end(), std::back_inserter(refused), refused_gitlink_path);
    if (!refused.empty()) {
      refuse_index(index, refused, "names a submodule at a path git itself never writes");
      continue;
    }
    // Followed from here on: a repair of this index keeps them.
    index.followed.insert(index.gitlinks.begin(), index.gitlinks.end());
    if (before_run_) index.users.insert(index.gitlinks.begin(), index.gitlinks.end());
    for (const std::string& gitlink : index.gitlinks) {
      const std::string place = joined(work_tree, gitlink);
      auto inside = below(place, workspace_relative_);
      if (!inside) continue;
      if (!before_run_ && ++places > bounds_.allowed.places) {
        too_much(fmt::format("more than {} gitlinks ({} more than before the run)", bounds_.allowed.places,
                             bounds_.allowed.places - bounds_.before.places));
        cut = true;
        break;
      }
      if (out_of_time()) {
        cut = true;
        break;
      }
      if (const GitMetadataWatch::Directory* next = look_at_place(*inside)) pending.emplace_back(next, place);
    }
  }
  if (cut) {
    // The sandbox is stopped. What could not be looked at is not forgotten: every index
    // followed stays followed, and every watch stays.
    for (auto& [identity, wanted] : wanted_) {
      auto& kept = watched_[identity];
      if (kept.descriptor < 0) kept.descriptor = wanted.descriptor;
      kept.names.insert(wanted.names.begin(), wanted.names.end());
      if (!kept.held) kept.held = std::move(wanted.held);
      kept.seen.merge(wanted.seen);
    }
  } else {
    // Indexes no longer reached are forgotten: reached again, they are read again.
    for (auto& [identity, index] : followed_) {
      if (!visited.contains(identity)) forget(index, identity);
    }
    std::erase_if(followed_, [&visited](const auto& entry) { return !visited.contains(entry.first); });
    for (auto& [identity, watched] : watched_) {
      if (!wanted_.contains(identity) && watched.descriptor >= 0) owner_.remove_watch(watched.descriptor);
    }
    watched_ = std::move(wanted_);
  }
  wanted_.clear();
  const Clock::time_point now = Clock::now();
  if (reading != Reading::written) next_forced_read_ = now + bounds_.forced_read_period;
  if (changed_) {
    reread_after_write_ = now + REREAD_AFTER_WRITE;
  } else if (std::none_of(followed_.begin(), followed_.end(),
                          [](const auto& entry) { return entry.second.reread_due; })) {
    reread_after_write_ = Clock::time_point::max();
  }
}

std::vector<IndexStatus> GitlinkWatch::shared_statuses(const FollowedIndex& index) const {
  std::vector<IndexStatus> statuses;
  for (const std::string& name : index.shared_names) statuses.push_back(status_of(*index.directory, name.c_str()));
  return statuses;
}

void GitlinkWatch::read_index(FollowedIndex& index, Reading reading, Clock::time_point deadline) {
  const GitMetadataWatch::Directory& directory = *index.directory;
  const IndexStatus now_status = status_of(directory, "index");
  const std::vector<IndexStatus> shared = shared_statuses(index);
  const bool written = !(now_status == index.index) || shared != index.shared;
  const Clock::time_point now = Clock::now();
  const bool in_place = may_be_written(index);
  if (in_place) ask_writers_again(index);
  const bool reread = index.reread_due && now >= reread_after_write_;
  const bool forced = reading == Reading::all || (reading == Reading::due && in_place) || reread || index.writer_left;
  index.writer_left = false;
  if (index.read && !forced && !index.unreadable_since && !written) return;
  if (index.read && written) {
    changed_ = true;
    index.reread_due = true;
  } else if (reread) {
    index.reread_due = false;
  }
  index.index = now_status;
  index.shared = shared;
  index.read = true;
  auto identity = identity_of(directory.fd.get());
  if (!now_status.present || !identity) {
    if (identity) forget(index, *identity);
    index.gitlinks.clear();
    index.shared_names.clear();
    index.shared.clear();
    index.void_index = false;
    drop_file(index.index_file);
    for (FollowedFile& file : index.shared_files) drop_file(file);
    index.shared_files.clear();
    return;
  }
  IndexReadLimits limits;
  if (!before_run_) {
    limits.max_bytes = index.byte_bound;
    // An index someone may write in place is read on a clock; a read that outlasts its period
    // would let the sandbox choose how long a gitlink stays unseen.
    limits.deadline =
        reading == Reading::due && in_place ? std::min(deadline, now + bounds_.forced_read_period) : deadline;
  }
  auto read = owner_.read_index(directory.fd.get(), "index", limits,
                                index.work_tree.empty() ? root_format_ : std::nullopt);
  follow_files(index);
  if (!read && read.error().os_code == ENOENT) {
    forget(index, *identity);
    index.gitlinks.clear();
    index.void_index = false;
    return;
  }
  if (!read && (read.error().os_code == EFBIG || read.error().os_code == ETIMEDOUT)) {
    past_bound(index, read.error().display());
    return;
  }
  if (!read) {
    // An index that is no regular file: git would hang on it or fail. Moved aside, with a shared
    // index it named that is no regular file either, as an index git must never follow. (One
    // that only its shared index makes unreadable is a stop; the look after the run moves both.)
    struct stat status {};
    if (fstatat(directory.fd.get(), "index", &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
      refuse_index(index, {}, "is no regular file");
      return;
    }
    read = git_answer(index, *identity, read.error());
    if (!read) return;
  }
  forget(index, *identity);
  index.gitlinks = std::move(read->paths);
  index.shared_names = std::move(read->shared_indexes);
  index.shared = shared_statuses(index);
  index.void_index = false;
  index.stopped_for = false;
  follow_files(index);
}

void GitlinkWatch::follow_files(FollowedIndex& index) {
  follow_file(*index.directory, "index", index.index_file);
  while (index.shared_files.size() > index.shared_names.size()) {
    drop_file(index.shared_files.back());
    index.shared_files.pop_back();
  }
  index.shared_files.resize(index.shared_names.size());
  for (std::size_t at = 0; at < index.shared_names.size(); ++at) {
    follow_file(*index.directory, index.shared_names[at], index.shared_files[at]);
  }
}

void GitlinkWatch::follow_file(const GitMetadataWatch::Directory& directory, const std::string& name,
                               FollowedFile& file) {
  struct stat status {};
  if (fstatat(directory.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    drop_file(file);
    return;
  }
  const FileKey identity{status.st_dev, status.st_ino};
  if (file.fd && file.identity == identity) return;
  drop_file(file);
  // Never blocking, never through a link: the name is the sandbox's to replace.
  UniqueFd opened(openat(directory.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!opened || fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      FileKey{status.st_dev, status.st_ino} != identity) {
    return;
  }
  file.fd = std::move(opened);
  file.identity = identity;
  // Watched before it is asked about: whoever opens it for writing after the question is heard.
  file.watch = owner_.add_file_watch(file.fd.get());
  if (file.watch < 0) {
    const int refused = errno;
    say_unwatched(directory.path / name, "for writes", refused,
                  fmt::format("it looks at its status every {} ms and reads it every {} ms instead",
                              bounds_.status_period.count(), bounds_.forced_read_period.count()));
  }
  file.may_be_written = file.watch < 0 || open_for_writing(file.fd.get());
}

void GitlinkWatch::ask_writers_again(FollowedIndex& index) {
  auto ask = [&index](FollowedFile& file) {
    if (!file.may_be_written || !file.fd || file.watch < 0) return;
    file.may_be_written = open_for_writing(file.fd.get());
    if (!file.may_be_written) index.writer_left = true;
  };
  ask(index.index_file);
  for (FollowedFile& file : index.shared_files) ask(file);
}

void GitlinkWatch::drop_file(FollowedFile& file) {
  if (file.watch >= 0) owner_.remove_watch(file.watch);
  file.watch = -1;
  file.fd.reset();
  file.may_be_written = false;
}

void GitlinkWatch::forget(FollowedIndex& index, const FileKey& identity) {
  index.unreadable_since.reset();
  // An answer still on its way is of an index that is no more; it is taken and dropped once it
  // comes, before the next question.
  if (git_answer_.valid() && asked_about_ == identity) asked_about_ = FileKey{};
}

Result<IndexGitlinks> GitlinkWatch::git_answer(FollowedIndex& index, const FileKey& identity, const Error& why) {
  const Clock::time_point now = Clock::now();
  // Half written, perhaps: looked at again until it settles. The gitlinks read last stay
  // followed meanwhile.
  if (!index.unreadable_since) index.unreadable_since = now;
  const bool overdue = now - *index.unreadable_since >= UNREADABLE_SETTLE + GIT_ANSWER_WAIT;
  if (now - *index.unreadable_since < UNREADABLE_SETTLE) return std::unexpected(why);
  const bool answer_ready =
      git_answer_.valid() && git_answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (answer_ready && asked_about_ == identity) {
    Result<IndexGitlinks> answer = git_answer_.get();
    asked_about_ = FileKey{};
    if (!answer) {
      index_unreadable(index, fmt::format("kiv: {}; git: {}", why.display(), answer.error().display()));
      return std::unexpected(why);
    }
    return answer;
  }
  // An answer nobody waits for any more is dropped; one another index waits for stays for it:
  // git is asked one question at a time.
  if (answer_ready && asked_about_ == FileKey{}) git_answer_ = {};
  if (!git_answer_.valid()) {
    // git runs on a thread of its own: a hostile index may keep it busy, and the watch goes on
    // meanwhile.
    const int fd = index.directory->fd.get();
    IndexReadLimits limits;
    limits.max_bytes = index.byte_bound;
    const std::optional<ObjectFormat> format = index.work_tree.empty() ? root_format_ : std::nullopt;
    try {
      git_answer_ = std::async(std::launch::async, [fd, limits, format] {
        return ask_git_for_index_gitlinks(fd, "index", limits, nullptr, format);
      });
      asked_about_ = identity;
    } catch (const std::system_error&) {
      index_unreadable(index, fmt::format("{}; kiv could not ask git", why.display()));
      return std::unexpected(why);
    }
  }
  if (overdue) {
    index_unreadable(index, fmt::format("{}; git did not answer within {} s", why.display(), GIT_ANSWER_WAIT.count()));
  }
  return std::unexpected(why);
}

void GitlinkWatch::refuse_index(FollowedIndex& index, const std::vector<std::string>& refused, const std::string& why) {
  // The index goes from git's sight first: stopping the sandbox looks through every process of
  // the machine, and the host's git may read the index meanwhile.
  if (refused.empty()) {
    refuse_irregular_index(index, why);
    return;
  }
  const GitMetadataWatch::Directory& directory = *index.directory;
  RefusedIndex refusal;
  refusal.git_directory_fd = directory.fd.get();
  refusal.git_directory = directory.path;
  if (path_within(directory.path, root_.workspace)) refusal.workspace = root_.workspace;
  refusal.work_tree = index.work_tree.empty() ? root_.work_tree : root_.work_tree / index.work_tree;
  refusal.sandbox_stopped = true;
  refusal.gitlinks = index.gitlinks;
  // The user's gitlinks and those whose places this watch followed; outside the workspace the
  // sandbox makes nothing.
  refusal.keep = [&index, this](const std::string& gitlink) {
    return index.users.contains(gitlink) || index.followed.contains(gitlink) ||
           !below(joined(index.work_tree, gitlink), workspace_relative_);
  };
  refusal.format = index.work_tree.empty() ? root_format_ : std::nullopt;
  refusal.at_once = true;
  (void)replace_refused_index(refusal, *journal_);
  owner_.stop_sandbox();
  // Whatever is at "index" now (the repair, an index written since, or none) is read at the
  // next look, as every index written is.
  index.gitlinks.clear();
  index.void_index = true;
  index.index = IndexStatus{};
  changed_ = true;
  drop_file(index.index_file);
  for (FollowedFile& file : index.shared_files) drop_file(file);
  index.shared_files.clear();
  if (auto identity = identity_of(directory.fd.get())) forget(index, *identity);
}

void GitlinkWatch::refuse_irregular_index(FollowedIndex& index, const std::string& why) {
  const GitMetadataWatch::Directory& directory = *index.directory;
  const fs::path work_tree = index.work_tree.empty() ? root_.work_tree : root_.work_tree / index.work_tree;
  // The shared indexes go with it: one that is no regular file hangs git as well.
  std::vector<std::pair<std::string, std::string>> moved_with;
  auto moved = move_planted_aside(directory.fd.get(), "index");
  if (moved && *moved) moved_with = move_irregular_shared_indexes(directory.fd.get());
  owner_.stop_sandbox();
  if (!moved) {
    owner_.warn(fmt::format(
        "{}the git index {} {}, and kiv could not move it away ({}); kiv stopped the sandbox: move it away before "
        "you use git there",
        WARNING_PREFIX, escaped_path(directory.path / "index"), why, moved.error().display()));
  } else if (*moved) {
    // No staging to give back from a file that is no index.
    owner_.warn(fmt::format("{}the git index {} {}; kiv stopped the sandbox and moved it to {}{}: it held nothing git "
                            "can read, and `git read-tree HEAD` in {} makes an index of the last commit",
                            WARNING_PREFIX, escaped_path(directory.path / "index"), why,
                            escaped_path(directory.path / **moved), moved_with_words(moved_with),
                            escaped_path(work_tree)));
  }
  index.gitlinks.clear();
  index.void_index = true;
  index.index = status_of(directory, "index");
  drop_file(index.index_file);
  for (FollowedFile& file : index.shared_files) drop_file(file);
  index.shared_files.clear();
  if (auto identity = identity_of(directory.fd.get())) forget(index, *identity);
}

void GitlinkWatch::index_unreadable(FollowedIndex& index, const std::string& why) {
  if (index.stopped_for) return;
  index.stopped_for = true;
  owner_.stop_sandbox();
  owner_.warn(fmt::format(
      "{}neither kiv nor git can read the git index {} ({}), so kiv cannot tell which repositories git would enter "
      "there; kiv stopped the sandbox: look at it before you use git there",
      WARNING_PREFIX, escaped_path(index.directory->path / "index"), why));
}

void GitlinkWatch::past_bound(FollowedIndex& index, const std::string& what) {
  if (index.stopped_for) return;
  index.stopped_for = true;
  owner_.stop_sandbox();
  owner_.warn(fmt::format(
      "{}kiv stopped the sandbox: the git index {} is beyond what kiv reads while the sandbox runs ({}), so kiv cannot "
      "tell which repositories git would enter there; look at it before you use git there",
      WARNING_PREFIX, escaped_path(index.directory->path / "index"), what));
}

void GitlinkWatch::too_much(const std::string& what) {
  if (said_too_much_) return;
  said_too_much_ = true;
  owner_.stop_sandbox();
  owner_.warn(fmt::format(
      "{}the git index {} leads git into {}; kiv stopped the sandbox: look at the repositories it leads to before you "
      "use git there",
      WARNING_PREFIX, escaped_path(root_index()), what));
}

void GitlinkWatch::too_slow() {
  if (said_too_slow_) return;
  said_too_slow_ = true;
  owner_.stop_sandbox();
  owner_.warn(fmt::format(
      "{}kiv could not look at every place the git index {} leads git to within {} ms, so it cannot tell which "
      "repositories git would enter there; kiv stopped the sandbox: look at them before you use git there",
      WARNING_PREFIX, escaped_path(root_index()), bounds_.look_time.count()));
}

void GitlinkWatch::want_watch(int fd, const fs::path& shown, const std::string& name) {
  auto identity = identity_of(fd);
  if (!identity) return;
  Watched& wanted = wanted_[*identity];
  wanted.names.insert(name);
  if (wanted.descriptor >= 0) return;
  if (auto already = watched_.find(*identity); already != watched_.end() && already->second.descriptor >= 0) {
    wanted.descriptor = already->second.descriptor;
    return;
  }
  if (!wanted.tried) {
    // Asked for at each look: a watch refused once may be had later.
    wanted.tried = true;
    wanted.descriptor = owner_.add_watch(fd);
    if (wanted.descriptor >= 0) return;
    const int refused = errno;
    say_unwatched(shown, "for what the host's git would follow there", refused,
                  fmt::format("it looks at it every {} ms instead", WATCH_POLL_INTERVAL.count()));
    wanted.held = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }
  needs_polling_ = true;
  if (!wanted.held) {
    polls_whole_ = true;
    return;
  }
  // What the look is about to follow, as the polls compare with.
  wanted.seen[name] = entry_seen(wanted.held.get(), name);
}

void GitlinkWatch::say_unwatched(const fs::path& shown, std::string_view watched_for, int refused,
                                 std::string_view instead) {
  if (refused == 0) return;
  // A repository set aside here is watched by the watch of planted names, which says so itself.
  for (const fs::path& git_directory : {shown, shown.parent_path()}) {
    if (std::find(set_aside_paths_.begin(), set_aside_paths_.end(), git_directory) != set_aside_paths_.end()) return;
  }
  if (!said_unwatched_.insert(shown.native()).second) return;
  if (said_unwatched_.size() > MAX_UNWATCHED_NAMED) {
    ++unsaid_unwatched_;
    return;
  }
  owner_.warn(fmt::format("{}kiv cannot watch {} {} ({}); {}", WARNING_PREFIX, escaped_path(shown), watched_for,
                          inotify_failure_text(refused, true), instead));
}

const GitMetadataWatch::Directory* GitlinkWatch::look_at_place(const std::string& place) {
  // The way from the workspace, each directory watched for the next one appearing (made, or
  // renamed into place with whatever it holds): a link on the way is not followed, and git
  // enters no gitlink behind one either.
  auto opened = open_directory_at(workspace_fd_.get(), ".");
  if (!opened) return nullptr;
  UniqueFd current = std::move(*opened);
  fs::path shown = root_.workspace;
  for (const std::string& component : components_of(place)) {
    want_watch(current.get(), shown, component);
    auto next = open_directory_at(current.get(), component.c_str());
    if (!next) return nullptr;
    current = std::move(*next);
    shown /= component;
  }
  want_watch(current.get(), shown, ".git");
  return git_directory_at(current.get(), place);
}

const GitMetadataWatch::Directory* GitlinkWatch::known_directory(int fd) {
  auto identity = identity_of(fd);
  if (!identity) return nullptr;
  for (const GitMetadataWatch::Directory& directory : protected_.directories) {
    if (directory.fd && identity_of(directory.fd.get()) == identity) return &directory;
  }
  for (const GitMetadataWatch::Directory& directory : held_) {
    if (identity_of(directory.fd.get()) == identity) return &directory;
  }
  return nullptr;
}

const GitMetadataWatch::Directory* GitlinkWatch::git_directory_at(int place_fd, const std::string& place) {
  const fs::path place_path = root_.workspace / place;
  DotGitLead lead = follow_dot_git(place_fd, place_path, root_.workspace, workspace_fd_.get());
  if (lead.kind == DotGitLead::Kind::none) return nullptr;
  // A ".git" file or link there before the run is the user's as long as it leads where it led
  // then (a file written over in place, or one made anew that got the old inode number back,
  // may lead elsewhere): followed where it leads to a git directory kiv knows, never moved.
  const FileKey pointer{lead.dot_git.device, lead.dot_git.inode};
  bool users = known_.contains(pointer);
  if (users && lead.kind == DotGitLead::Kind::pointer) {
    EntryIdentity looked{};
    const auto then = pointers_.find(pointer);
    const std::optional<std::string> now = pointer_digest(place_fd, ".git", &looked);
    users = then != pointers_.end() && now && *now == then->second && looked.device == pointer.device &&
            looked.inode == pointer.inode;
  }
  if (users && lead.kind == DotGitLead::Kind::pointer) {
    if (!lead.git_directory) return nullptr;
    if (const GitMetadataWatch::Directory* known = known_directory(lead.git_directory.get())) return known;
    auto identity = identity_of(lead.git_directory.get());
    if (identity && known_.contains(*identity)) return hold(std::move(lead.git_directory), *lead.target);
    return nullptr;
  }
  if (lead.kind == DotGitLead::Kind::directory) {
    if (!lead.git_directory) return nullptr;
    return follow_or_set_aside(std::move(lead.git_directory), place_path / ".git");
  }
  if (!lead.target) {
    move_pointer_aside(place_fd, place, "names no git directory");
    return nullptr;
  }
  // Elsewhere than in the workspace only a git directory known from before the run is
  // followed: the sandbox made nothing there.
  if (lead.git_directory && lead.outside && !known_directory(lead.git_directory.get()) &&
      !known_.contains(identity_of(lead.git_directory.get()).value_or(FileKey{}))) {
    lead.git_directory.reset();
  }
  if (!lead.git_directory) {
    move_pointer_aside(place_fd, place, fmt::format("leads to {}, which kiv cannot check", escaped_path(*lead.target)));
    return nullptr;
  }
  if (const GitMetadataWatch::Directory* known = known_directory(lead.git_directory.get())) return known;
  auto identity = identity_of(lead.git_directory.get());
  if (identity && known_.contains(*identity)) return hold(std::move(lead.git_directory), *lead.target);
  // A repository made during the run is set aside; anything older is not the sandbox's to
  // have made, and is left as it is: the pointer to it goes.
  auto made = entry_identity(lead.git_directory.get(), "");
  if (made && made_since(*made, run_started_) &&
      faccessat(lead.git_directory.get(), "HEAD", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    return set_aside(std::move(lead.git_directory), *lead.target);
  }
  move_pointer_aside(
      place_fd, place,
      fmt::format("leads to {}, which is no git repository made during the run", escaped_path(*lead.target)));
  return nullptr;
}

const GitMetadataWatch::Directory* GitlinkWatch::follow_or_set_aside(UniqueFd git_directory, const fs::path& shown) {
  if (const GitMetadataWatch::Directory* known = known_directory(git_directory.get())) return known;
  auto identity = identity_of(git_directory.get());
  if (identity && known_.contains(*identity)) return hold(std::move(git_directory), shown);
  // A ".git" directory where there was none is new, whatever its age: an old directory renamed
  // into place counts.
  return set_aside(std::move(git_directory), shown);
}

const GitMetadataWatch::Directory* GitlinkWatch::hold(UniqueFd fd, const fs::path& path) {
  GitMetadataWatch::Directory& held = held_.emplace_back();
  held.fd = std::move(fd);
  held.path = path;
  return &held;
}

const GitMetadataWatch::Directory* GitlinkWatch::set_aside(UniqueFd fd, const fs::path& path) {
  GitMetadataWatch::Directory& added = held_.emplace_back();
  added.fd = std::move(fd);
  added.path = path;
  added.absent = {"config", "config.worktree", "commondir"};
  GitMetadataWatch::Directory* hooks = nullptr;
  if (auto opened = open_directory_at(added.fd.get(), "hooks")) {
    GitMetadataWatch::Directory& hook_directory = held_.emplace_back();
    hook_directory.fd = std::move(*opened);
    hook_directory.path = path / "hooks";
    hooks = &hook_directory;
  } else {
    added.absent.emplace_back("hooks");
  }
  // Watched before anything is moved: what comes back after the move is seen.
  owner_.watch_set_aside(added, hooks);
  auto set = set_git_directory_aside(added.fd.get());
  owner_.set_aside_done(added, hooks);
  owner_.warn(fmt::format("{}{}", WARNING_PREFIX, repository_set_aside_warning(path, set)));
  set_aside_paths_.push_back(path);
  return &added;
}

void GitlinkWatch::move_pointer_aside(int place_fd, const std::string& place, const std::string& why) {
  auto moved = move_planted_aside(place_fd, ".git");
  if (moved && !*moved) return;
  const fs::path shown = root_.workspace / place / ".git";
  const std::string appeared = fmt::format(
      "{} appeared at a submodule of the workspace during the run (the sandbox's or another program's) and "
      "{}",
      escaped_path(shown), why);
  if (moved) {
    owner_.warn(
        fmt::format("{}{}; kiv moved it to {}", WARNING_PREFIX, appeared, escaped_path(shown.parent_path() / **moved)));
  } else {
    owner_.warn(fmt::format("{}{}; kiv could not move it away ({}): do not use git there before you look at it",
                            WARNING_PREFIX, appeared, moved.error().display()));
  }
}

}  // namespace kiv
