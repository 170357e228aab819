#include "run/git_directory_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "plan/nested_git_directories.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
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
constexpr std::string_view RECORD_VERSION = "1";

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

/// Adds the git directories kept inside the open git directory `directory_fd`, found at
/// `relative` below `root`.
void add_nested(GitCensus& census, Root root, int directory_fd, const fs::path& relative) {
  NestedGitDirectories nested = find_nested_git_directories(directory_fd);
  if (nested.truncated) census.truncated = true;
  for (NestedGitEntry& entry : nested.entries) {
    const Kind kind = entry.kind == NestedGitEntry::Kind::link ? Kind::link : Kind::git_directory;
    census.entries.push_back({root, relative / entry.relative, kind, entry.identity, {}});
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
    add_nested(census, Root::workspace, opened->get(), relative);
}

/// Whether the entry of a listing is a directory, looked at without following a link where
/// the listing does not tell.
bool is_directory(int parent_fd, const DirectoryEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status {};
  return fstatat(parent_fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

std::size_t depth_of(const fs::path& relative) {
  return static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
}

/// The directories from the workspace down to the one last opened, each held open: the
/// directory a breadth-first walk opens next is usually a sibling, a cousin or a child of it,
/// opened from what they share.
class OpenChain {
 public:
  explicit OpenChain(int root_fd) : root_fd_(root_fd) {}

  /// The directory `relative` below the root, opened without following a link; -1 when it
  /// cannot be. Valid until the next call.
  int open(const fs::path& relative) {
    std::vector<std::string> components;
    for (const fs::path& component : relative) components.push_back(component.native());
    std::size_t shared = 0;
    while (shared < chain_.size() && shared < components.size() && chain_[shared].first == components[shared]) {
      ++shared;
    }
    chain_.resize(shared);
    for (std::size_t at = shared; at < components.size(); ++at) {
      const int parent = chain_.empty() ? root_fd_ : chain_.back().second.get();
      auto next = open_directory_at(parent, components[at].c_str());
      if (!next) return -1;
      chain_.emplace_back(components[at], std::move(*next));
    }
    return chain_.empty() ? root_fd_ : chain_.back().second.get();
  }

 private:
  int root_fd_;
  std::vector<std::pair<std::string, UniqueFd>> chain_;
};

/// Breadth first, so that the levels near the top are looked at whole before a deep tree
/// uses up the bound.
void walk_workspace(GitCensus& census, int workspace_fd, const GitCensusBounds& bounds) {
  std::deque<fs::path> pending = {fs::path()};
  std::size_t budget = bounds.max_entries;
  OpenChain chain(workspace_fd);
  while (!pending.empty()) {
    const fs::path relative = std::move(pending.front());
    pending.pop_front();
    const int directory = chain.open(relative);
    if (directory < 0) continue;
    if (budget == 0) {
      census.truncated = true;
      break;
    }
    auto entries = list_directory_entries(directory, budget);
    if (!entries) continue;
    budget -= entries->size();
    if (budget == 0) census.truncated = true;
    const bool deeper = depth_of(relative) < bounds.max_depth;
    for (const DirectoryEntry& entry : *entries) {
      if (entry.name == DOT_GIT) {
        add_dot_git(census, directory, relative / DOT_GIT);
      } else if (deeper && is_directory(directory, entry)) {
        pending.push_back(relative / entry.name);
      }
    }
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
  return fmt::format(
      "kiv looked for git repositories the sandbox created only among the first {} entries of {}, at most {} levels "
      "deep; look at what the agent added before you use git there",
      bounds.max_entries, escaped_path(census.roots.workspace), bounds.max_depth);
}

}  // namespace

Result<void> set_git_directory_aside(int git_directory_fd) {
  for (std::string_view name : {"config", "config.worktree", "commondir"}) {
    if (auto set = set_aside(git_directory_fd, name); !set) return std::unexpected(set.error());
  }
  return set_hooks_aside(git_directory_fd);
}

GitCensus take_git_census(const GitCensusRoots& roots, const GitCensusBounds& bounds) {
  GitCensus census;
  census.roots = roots;
  census.taken = FileTime::now();
  if (roots.outside_common) {
    UniqueFd common(open(roots.outside_common->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (common) {
      if (auto identity = entry_identity(common.get(), "")) {
        census.entries.push_back({Root::common, fs::path(), Kind::git_directory, *identity, {}});
        add_nested(census, Root::common, common.get(), fs::path());
      }
    }
  }
  UniqueFd workspace(open(roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (workspace) walk_workspace(census, workspace.get(), bounds);
  return census;
}

std::vector<GitCensusEntry> created_since(const GitCensus& before, const GitCensus& now) {
  std::vector<GitCensusEntry> created;
  for (const GitCensusEntry& entry : now.entries) {
    auto earlier = std::find_if(before.entries.begin(), before.entries.end(),
                                [&](const GitCensusEntry& was) { return same_place(was, entry); });
    if (earlier != before.entries.end()) {
      // A directory made anew may get the inode number of one removed; its birth tells. The
      // same ".git" file, written over, may name another git directory now.
      const bool born_since = entry.identity.born && entry.identity.made >= before.taken;
      if (born_since || (entry.kind == Kind::git_file && earlier->digest != entry.digest)) created.push_back(entry);
      continue;
    }
    if (entry.identity.made >= before.taken) created.push_back(entry);
  }
  return created;
}

Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds) {
  Warnings warnings;
  const KnownGitDirectories known(now);
  for (const GitCensusEntry& entry : created_since(before, now)) {
    const fs::path* root = root_path(now.roots, entry.root);
    if (root == nullptr) continue;
    const fs::path path = *root / entry.relative;
    UniqueFd root_fd(open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entry.kind == Kind::git_directory) {
      auto done =
          root_fd ? quarantine_directory(root_fd.get(), *root, entry.relative, known) : Result<void>(os_failure(errno));
      if (done) {
        warnings.warning(fmt::format(
            "the sandbox created the git repository {}; kiv renamed its config to config{} and moved its hooks into "
            "hooks{}, so git runs nothing from it",
            escaped_path(path), QUARANTINED_SUFFIX, QUARANTINED_SUFFIX));
      } else {
        warnings.warning(
            fmt::format("the sandbox created the git repository {}, whose configuration and hooks git would run; kiv "
                        "could not put them out of git's reach ({}): look at it before you use git there",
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
    if (set) {
      warnings.warning(fmt::format(
          "the sandbox created {}, which could lead git to hooks and configuration kiv cannot check; kiv renamed it "
          "to {}",
          escaped_path(path), escaped_text(quarantined(entry.relative.filename().native()))));
    } else {
      warnings.warning(fmt::format(
          "the sandbox created {}, which could lead git to hooks and configuration kiv cannot check; kiv could not "
          "rename it ({}): remove it before you use git there",
          escaped_path(path), set.error().display()));
    }
  }
  if (now.truncated) warnings.warning(cut_short_warning(now, bounds));
  return warnings;
}

std::string git_census_record(const GitCensus& census) {
  std::string text;
  auto field = [&text](std::string_view value) {
    text += value;
    text += '\0';
  };
  field(RECORD_MAGIC);
  field(RECORD_VERSION);
  field(census.roots.workspace.native());
  field(census.roots.outside_common ? census.roots.outside_common->native() : "");
  field(std::to_string(census.taken.seconds));
  field(std::to_string(census.taken.nanoseconds));
  field(census.truncated ? "1" : "0");
  for (const GitCensusEntry& entry : census.entries) {
    field(std::string(1, static_cast<char>(entry.root)));
    field(std::string(1, static_cast<char>(entry.kind)));
    field(std::to_string(entry.identity.device));
    field(std::to_string(entry.identity.inode));
    field(std::to_string(entry.identity.mode));
    field(std::to_string(entry.identity.made.seconds));
    field(std::to_string(entry.identity.made.nanoseconds));
    field(entry.identity.born ? "1" : "0");
    field(entry.digest);
    field(entry.relative.native());
  }
  return text;
}

Result<GitCensus> parse_git_census(std::string_view record) {
  std::vector<std::string_view> fields;
  while (!record.empty()) {
    const std::size_t end = record.find('\0');
    if (end == std::string_view::npos) return fail("the census record ends in the middle of a field");
    fields.push_back(record.substr(0, end));
    record.remove_prefix(end + 1);
  }
  constexpr std::size_t HEADER_FIELDS = 7;
  constexpr std::size_t ENTRY_FIELDS = 10;
  if (fields.size() < HEADER_FIELDS || fields[0] != RECORD_MAGIC || fields[1] != RECORD_VERSION ||
      (fields.size() - HEADER_FIELDS) % ENTRY_FIELDS != 0) {
    return fail("not a census record kiv can read");
  }
  auto number = [](std::string_view text, auto& value) {
    using Value = std::remove_reference_t<decltype(value)>;
    unsigned long long parsed = 0;
    if (!parse_unsigned(text, static_cast<unsigned long long>(std::numeric_limits<Value>::max()), parsed)) return false;
    value = static_cast<Value>(parsed);
    return true;
  };
  GitCensus census;
  if (fields[2].empty() || fields[2].front() != '/') return fail("the census record names no workspace");
  census.roots.workspace = fs::path(std::string(fields[2]));
  if (!fields[3].empty()) census.roots.outside_common = fs::path(std::string(fields[3]));
  if (!number(fields[4], census.taken.seconds) || !number(fields[5], census.taken.nanoseconds) ||
      (fields[6] != "0" && fields[6] != "1")) {
    return fail("the census record's time is not readable");
  }
  census.truncated = fields[6] == "1";
  for (std::size_t at = HEADER_FIELDS; at < fields.size(); at += ENTRY_FIELDS) {
    GitCensusEntry entry;
    const std::string_view root = fields[at];
    const std::string_view kind = fields[at + 1];
    if (root != "w" && root != "c") return fail("a census record entry has no root");
    if (kind.size() != 1 || std::string_view("dflo").find(kind.front()) == std::string_view::npos) {
      return fail("a census record entry has no kind");
    }
    entry.root = static_cast<Root>(root.front());
    entry.kind = static_cast<Kind>(kind.front());
    if (!number(fields[at + 2], entry.identity.device) || !number(fields[at + 3], entry.identity.inode) ||
        !number(fields[at + 4], entry.identity.mode) || !number(fields[at + 5], entry.identity.made.seconds) ||
        !number(fields[at + 6], entry.identity.made.nanoseconds)) {
      return fail("a census record entry has an unreadable number");
    }
    if (fields[at + 7] != "0" && fields[at + 7] != "1") return fail("a census record entry has no birth flag");
    entry.identity.born = fields[at + 7] == "1";
    entry.digest = std::string(fields[at + 8]);
    entry.relative = fs::path(std::string(fields[at + 9]));
    if (entry.relative.is_absolute()) return fail("a census record entry lies outside its root");
    census.entries.push_back(std::move(entry));
  }
  return census;
}

}  // namespace kiv
