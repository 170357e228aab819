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
#include "git_protection/set_aside.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/entry_identity.h"
#include "util/paths.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// How long an index may stay unreadable to kiv, written to meanwhile or not, before git is
/// asked: one written in place is seen half written.
constexpr std::chrono::milliseconds UNREADABLE_SETTLE{50};
/// How long git may take to answer about an index kiv cannot read before the sandbox is
/// stopped; its answer is still taken when it comes.
constexpr std::chrono::seconds GIT_ANSWER_WAIT{2};
/// A write seen is read again this long after, once the file system's clock has moved on: a
/// change made within the same tick of it shows no new time.
constexpr std::chrono::milliseconds REREAD_AFTER_WRITE{20};
/// Every index is read again at least this often whatever its status says, and never more
/// often than its reading costs times `FULL_READ_COST_FACTOR`.
constexpr std::chrono::milliseconds FULL_READ_INTERVAL{100};
constexpr int FULL_READ_COST_FACTOR = 20;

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

}  // namespace

bool IndexStatus::operator==(const IndexStatus& other) const {
  return present == other.present && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

GitlinkWatch::GitlinkWatch(WorkTreeIndex root, const GitMetadataWatch& protected_directories,
                           std::set<FileKey> known, FileTime run_started, Owner owner)
    : root_(std::move(root)),
      protected_(protected_directories),
      known_(std::move(known)),
      run_started_(run_started),
      owner_(std::move(owner)) {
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

bool GitlinkWatch::active() const { return root_directory_ != nullptr && workspace_fd_; }

IndexStatus GitlinkWatch::status_of(const GitMetadataWatch::Directory& directory, const char* name) const {
  struct stat status {};
  if (fstatat(directory.fd.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return IndexStatus{status.st_ino, status.st_size, status.st_mtim, status.st_ctim, true};
}

bool GitlinkWatch::written_since_looked() const {
  for (const auto& [identity, index] : followed_) {
    if (index.unreadable_since) return true;
    if (!(status_of(*index.directory, "index") == index.index)) return true;
    for (std::size_t at = 0; at < index.shared_names.size(); ++at) {
      if (!(status_of(*index.directory, index.shared_names[at].c_str()) == index.shared[at])) return true;
    }
  }
  return false;
}

bool GitlinkWatch::concerns(int watch_descriptor, const std::string& name) const {
  if (name == "index" || name.starts_with("sharedindex.")) return true;
  for (const auto& [identity, watched] : watched_) {
    if (watched.descriptor == watch_descriptor && watched.names.contains(name)) return true;
  }
  return false;
}

GitlinkWatch::FollowedIndex& GitlinkWatch::followed(const GitMetadataWatch::Directory& directory,
                                                     const FileKey& identity,
                                                     const std::string& work_tree) {
  FollowedIndex& index = followed_[identity];
  index.directory = &directory;
  index.work_tree = work_tree;
  return index;
}

void GitlinkWatch::look(bool read_all) {
  if (!active()) return;
  wanted_.clear();
  needs_polling_ = false;
  last_read_cost_ = {};
  changed_ = false;
  std::set<FileKey> visited;
  std::deque<std::pair<const GitMetadataWatch::Directory*, std::string>> pending;
  pending.emplace_back(root_directory_, std::string());
  std::size_t places = 0;
  while (!pending.empty()) {
    auto [directory, work_tree] = std::move(pending.front());
    pending.pop_front();
    auto identity = identity_of(directory->fd.get());
    if (!identity || !visited.insert(*identity).second) continue;
    if (visited.size() > MAX_GITLINKED_REPOSITORIES) {
      too_much(fmt::format("more than {} repositories through gitlinks", MAX_GITLINKED_REPOSITORIES));
      break;
    }
    FollowedIndex& index = followed(*directory, *identity, work_tree);
    read_index(index, read_all);
    if (index.void_index) continue;
    // Not watched by the owner as a protected or set-aside one: its index is watched here.
    if (!held_by_owner(*directory)) want_watch(directory->fd.get(), "index");
    if (auto refused = std::find_if(index.gitlinks.begin(), index.gitlinks.end(), refused_gitlink_path);
        refused != index.gitlinks.end()) {
      refuse_index(index, std::string(*refused));
      continue;
    }
    for (const std::string& gitlink : index.gitlinks) {
      const std::string place = joined(work_tree, gitlink);
      auto inside = below(place, workspace_relative_);
      if (!inside) continue;
      if (++places > MAX_GITLINK_PLACES) {
        too_much(fmt::format("more than {} gitlinks", MAX_GITLINK_PLACES));
        pending.clear();
        break;
      }
      if (const GitMetadataWatch::Directory* next = look_at_place(*inside)) pending.emplace_back(next, place);
    }
  }
  // Indexes no longer reached are forgotten: reached again, they are read again.
  for (auto& [identity, index] : followed_) {
    if (!visited.contains(identity)) forget_unreadable(index);
  }
  std::erase_if(followed_, [&visited](const auto& entry) { return !visited.contains(entry.first); });
  for (auto& [identity, watched] : watched_) {
    if (!wanted_.contains(identity) && watched.descriptor >= 0) owner_.remove_watch(watched.descriptor);
  }
  watched_ = std::move(wanted_);
  wanted_.clear();
  const Clock::time_point now = Clock::now();
  if (read_all || changed_) {
    const auto period = std::max<Clock::duration>(FULL_READ_INTERVAL, last_read_cost_ * FULL_READ_COST_FACTOR);
    next_full_read_ = now + (changed_ ? std::min<Clock::duration>(period, REREAD_AFTER_WRITE) : period);
  }
}

bool GitlinkWatch::held_by_owner(const GitMetadataWatch::Directory& directory) const {
  if (std::any_of(protected_.directories.begin(), protected_.directories.end(),
                  [&](const GitMetadataWatch::Directory& held) { return &held == &directory; })) {
    return true;
  }
  return std::any_of(set_aside_.begin(), set_aside_.end(),
                     [&](const GitMetadataWatch::Directory* held) { return held == &directory; });
}

std::vector<IndexStatus> GitlinkWatch::shared_statuses(const FollowedIndex& index) const {
  std::vector<IndexStatus> statuses;
  for (const std::string& name : index.shared_names) statuses.push_back(status_of(*index.directory, name.c_str()));
  return statuses;
}

void GitlinkWatch::read_index(FollowedIndex& index, bool read_all) {
  const GitMetadataWatch::Directory& directory = *index.directory;
  const IndexStatus now = status_of(directory, "index");
  const std::vector<IndexStatus> shared = shared_statuses(index);
  const bool written = !(now == index.index) || shared != index.shared;
  if (index.read && !read_all && !index.unreadable_since && !written) return;
  if (index.read && written) changed_ = true;
  index.index = now;
  index.shared = shared;
  index.read = true;
  if (!now.present) {
    forget_unreadable(index);
    index.gitlinks.clear();
    index.shared_names.clear();
    index.shared.clear();
    index.void_index = false;
    return;
  }
  const Clock::time_point started = Clock::now();
  auto read = read_index_gitlinks(directory.fd.get());
  last_read_cost_ += Clock::now() - started;
  if (!read && read.error().os_code == ENOENT) {
    forget_unreadable(index);
    index.gitlinks.clear();
    index.void_index = false;
    return;
  }
  if (!read) {
    read = git_answer(index, read.error());
    if (!read) return;
  }
  forget_unreadable(index);
  index.gitlinks = std::move(read->paths);
  index.shared_names = std::move(read->shared_indexes);
  index.shared = shared_statuses(index);
  index.void_index = false;
  index.stopped_for = false;
}

void GitlinkWatch::forget_unreadable(FollowedIndex& index) {
  index.unreadable_since.reset();
  // An answer still on its way is of an index that is no more; it is waited for with the rest.
  if (index.git_answer.valid()) abandoned_.push_back(std::move(index.git_answer));
}

Result<IndexGitlinks> GitlinkWatch::git_answer(FollowedIndex& index, const Error& why) {
  const Clock::time_point now = Clock::now();
  // Half written, perhaps: looked at again until it settles. The gitlinks read last stay
  // followed meanwhile.
  if (!index.unreadable_since) index.unreadable_since = now;
  if (now - *index.unreadable_since < UNREADABLE_SETTLE) return std::unexpected(why);
  // git is asked on a thread of its own: a hostile index may keep it busy, and planted names
  // must still be moved aside meanwhile.
  if (!index.git_answer.valid()) {
    const int fd = index.directory->fd.get();
    try {
      index.git_answer = std::async(std::launch::async, [fd] { return ask_git_for_index_gitlinks(fd); });
    } catch (const std::system_error&) {
      return std::unexpected(why);
    }
    index.asked_at = now;
  }
  if (index.git_answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (now - index.asked_at >= GIT_ANSWER_WAIT) {
      index_unreadable(index, fmt::format("{}; git did not answer within {} s", why.display(), GIT_ANSWER_WAIT.count()));
    }
    return std::unexpected(why);
  }
  Result<IndexGitlinks> answer = index.git_answer.get();
  if (!answer) {
    index_unreadable(index, fmt::format("kiv: {}; git: {}", why.display(), answer.error().display()));
    return std::unexpected(why);
  }
  return answer;
}

void GitlinkWatch::refuse_index(FollowedIndex& index, const std::string& gitlink) {
  owner_.stop_sandbox();
  const GitMetadataWatch::Directory& directory = *index.directory;
  auto moved = move_planted_aside(directory.fd.get(), "index");
  const fs::path path = directory.path / "index";
  const std::string named = fmt::format(
      "the git index {} names a submodule at \"{}\", a path git itself never writes and that would make git enter "
      "it without end; kiv stopped the sandbox",
      escaped_path(path), escaped_text(gitlink));
  if (moved && *moved) {
    owner_.warn(fmt::format("{} and moved the index to {}: run `git reset` (or `git read-tree HEAD`) there to "
                            "rebuild it",
                            named, escaped_path(directory.path / **moved)));
  } else if (!moved) {
    owner_.warn(fmt::format("{}, and could not move the index away ({}): move it away and run `git reset` there "
                            "before you use git",
                            named, moved.error().display()));
  }
  index.gitlinks.clear();
  index.void_index = true;
  index.index = status_of(directory, "index");
  forget_unreadable(index);
}

void GitlinkWatch::index_unreadable(FollowedIndex& index, const std::string& why) {
  if (index.stopped_for) return;
  index.stopped_for = true;
  owner_.stop_sandbox();
  owner_.warn(fmt::format(
      "neither kiv nor git can read the git index {} ({}), so kiv cannot tell which repositories git would enter "
      "there; kiv stopped the sandbox: look at it before you use git there (`git reset` rebuilds it once it is moved "
      "away)",
      escaped_path(index.directory->path / "index"), why));
}

void GitlinkWatch::too_much(const std::string& what) {
  if (said_too_much_) return;
  said_too_much_ = true;
  owner_.stop_sandbox();
  owner_.warn(fmt::format(
      "the workspace's git indexes lead git into {}, more than kiv follows; kiv stopped the sandbox: look at them "
      "before you use git there",
      what));
}

void GitlinkWatch::want_watch(int fd, const std::string& name) {
  auto identity = identity_of(fd);
  if (!identity) return;
  Watched& wanted = wanted_[*identity];
  wanted.names.insert(name);
  if (wanted.descriptor >= 0) return;
  if (auto already = watched_.find(*identity); already != watched_.end() && already->second.descriptor >= 0) {
    wanted.descriptor = already->second.descriptor;
    return;
  }
  wanted.descriptor = owner_.add_watch(fd);
  if (wanted.descriptor < 0) needs_polling_ = true;
}

const GitMetadataWatch::Directory* GitlinkWatch::look_at_place(const std::string& place) {
  // The way from the workspace, each directory watched for the next one appearing (made, or
  // renamed into place with whatever it holds): a link on the way is not followed, and git
  // enters no gitlink behind one either.
  auto opened = open_directory_at(workspace_fd_.get(), ".");
  if (!opened) return nullptr;
  UniqueFd current = std::move(*opened);
  for (const std::string& component : components_of(place)) {
    want_watch(current.get(), component);
    auto next = open_directory_at(current.get(), component.c_str());
    if (!next) return nullptr;
    current = std::move(*next);
  }
  want_watch(current.get(), ".git");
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
  // A ".git" file or link there before the run is the user's: followed where it leads to a git
  // directory kiv knows, never moved.
  const bool users = known_.contains({lead.dot_git.device, lead.dot_git.inode});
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
  move_pointer_aside(place_fd, place,
                     fmt::format("leads to {}, which is no git repository made during the run",
                                 escaped_path(*lead.target)));
  return nullptr;
}

const GitMetadataWatch::Directory* GitlinkWatch::follow_or_set_aside(UniqueFd git_directory,
                                                                     const fs::path& shown) {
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
  set_aside_.push_back(&added);
  // Watched before anything is moved: what comes back after the move is seen.
  owner_.watch_set_aside(added, hooks);
  auto set = set_git_directory_aside(added.fd.get());
  owner_.warn(repository_set_aside_warning(path, set ? nullptr : &set.error()));
  set_aside_paths_.push_back(path);
  return &added;
}

void GitlinkWatch::move_pointer_aside(int place_fd, const std::string& place, const std::string& why) {
  auto moved = move_planted_aside(place_fd, ".git");
  if (moved && !*moved) return;
  const fs::path shown = root_.workspace / place / ".git";
  const std::string appeared =
      fmt::format("{} appeared at a submodule of the workspace during the run (the sandbox's or another program's) and "
                  "{}",
                  escaped_path(shown), why);
  if (moved) {
    owner_.warn(fmt::format("{}; kiv moved it to {}", appeared, escaped_path(shown.parent_path() / **moved)));
  } else {
    owner_.warn(fmt::format("{}; kiv could not move it away ({}): do not use git there before you look at it", appeared,
                            moved.error().display()));
  }
}

}  // namespace kiv
