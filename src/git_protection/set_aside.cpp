#include "git_protection/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git_protection/census_paths.h"
#include "git_protection/git_metadata_watcher.h"
#include "git_protection/index_settle.h"
#include "git_protection/nested_git_directories.h"
#include "git_protection/set_aside_names.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Root = GitCensusEntry::Root;
using Kind = GitCensusEntry::Kind;

// Hooks a created git directory may hold that are moved one by one; beyond that the whole
// directory is set aside.
constexpr std::size_t MAX_HOOKS = 4096;
constexpr std::size_t MAX_TODO_BYTES = 1024 * 1024;
constexpr std::size_t MAX_QUOTED_EXEC_LINES = 8;
constexpr std::size_t MAX_QUOTED_EXEC_BYTES = 200;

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

/// Moves `name` in `directory_fd` aside to the first free set-aside name (`move_planted_aside`):
/// the name it took, nothing when `name` is not there.
Result<std::optional<std::string>> set_aside(int directory_fd, std::string_view name) {
  return move_planted_aside(directory_fd, std::string(name));
}

/// Moves every hook but git's samples from "hooks" into a "hooks.kiv-quarantined-<n>" made
/// fresh; "hooks" that is no directory, or holds too much to move, or a hook that cannot be
/// moved, and "hooks" is set aside whole. The names the hooks went into; none when there was
/// nothing but samples.
Result<std::vector<std::string>> set_hooks_aside(int git_dir_fd) {
  std::vector<std::string> names;
  auto whole = [&]() -> Result<std::vector<std::string>> {
    auto set = set_aside(git_dir_fd, "hooks");
    if (!set) return std::unexpected(set.error());
    if (*set) names.push_back(**set);
    return names;
  };
  auto hooks = open_directory_at(git_dir_fd, "hooks");
  if (!hooks) {
    if (hooks.error().os_code == ENOENT) return names;
    return whole();
  }
  auto entries = list_directory_entries(hooks->get(), MAX_HOOKS);
  if (!entries) return std::unexpected(entries.error());
  std::erase_if(*entries, [](const DirectoryEntry& entry) { return entry.name.ends_with(".sample"); });
  if (entries->empty()) return names;
  if (entries->size() >= MAX_HOOKS) return whole();
  auto made = make_set_aside_directory(git_dir_fd, "hooks");
  if (!made) return whole();
  auto target = open_directory_at(git_dir_fd, made->c_str());
  if (!target) return whole();
  names.push_back(*made);
  for (const DirectoryEntry& entry : *entries) {
    const char* name = entry.name.c_str();
    if (renameat2(hooks->get(), name, target->get(), name, RENAME_NOREPLACE) == 0 || errno == ENOENT) continue;
    return whole();
  }
  return names;
}

/// Sets aside what git would run from the git directory open as `directory_fd`; with
/// `keep_commondir`, its "commondir" stays.
Result<GitDirectorySetAside> set_directory_aside(int directory_fd, bool keep_commondir) {
  GitDirectorySetAside done;
  for (std::string_view name : {"config", "config.worktree", "commondir"}) {
    if (name == "commondir" && keep_commondir) continue;
    auto set = set_aside(directory_fd, name);
    if (!set) return std::unexpected(set.error());
    if (*set) done.renamed.emplace_back(name, **set);
  }
  auto hooks = set_hooks_aside(directory_fd);
  if (!hooks) return std::unexpected(hooks.error());
  done.hooks = std::move(*hooks);
  return done;
}

/// Puts what git would run from the created git directory `relative` below `root_fd` out of
/// git's reach.
Result<GitDirectorySetAside> quarantine_directory(int root_fd, const fs::path& root, const fs::path& relative,
                                                  const KnownGitDirectories& known) {
  auto directory = open_below(root_fd, relative);
  if (!directory) return std::unexpected(directory.error());
  // A worktree's git directory made inside names the common directory it belongs to, one of
  // the census; anything else would bring in hooks and configuration from elsewhere.
  auto commondir = read_regular_file_at(directory->get(), "commondir", MAX_POINTER_BYTES);
  const auto common = commondir ? named_path(*commondir, "", root / relative) : std::nullopt;
  return set_directory_aside(directory->get(), common && known.reached_from(*common));
}

/// Whether `path` is one of `paths`, both taken lexically normal.
bool named_in(const std::vector<fs::path>& paths, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return std::any_of(paths.begin(), paths.end(), [&](const fs::path& named) { return named.lexically_normal() == normal; });
}

/// Where the ".git" file or link `entry` below the open root `root_fd` (at `root`) leads git: a
/// file's "gitdir:" path, a link's target; nothing when it names none.
std::optional<fs::path> pointer_target(const GitCensusEntry& entry, const fs::path& root, int root_fd) {
  const fs::path path = root / entry.relative;
  if (entry.kind == Kind::link) return path;
  if (entry.kind != Kind::git_file) return std::nullopt;
  auto parent = open_below(root_fd, entry.relative.parent_path());
  if (!parent) return std::nullopt;
  auto content = read_regular_file_at(parent->get(), entry.relative.filename().native(), MAX_POINTER_BYTES);
  if (!content) return std::nullopt;
  return named_path(*content, "gitdir:", path.parent_path());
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
  auto set =
      parent ? set_aside(parent->get(), name) : Result<std::optional<std::string>>(std::unexpected(parent.error()));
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
  if (auto moved = open_directory_at(parent->get(), (*set)->c_str())) commands = exec_lines(moved->get());
  return fmt::format("{}; kiv renamed it to {}, so `--continue` does not run what it holds{}", appeared,
                     escaped_text(**set),
                     commands.empty() ? std::string() : fmt::format(", among it: {}", fmt::join(commands, " | ")));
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

/// The start of every warning about a git repository that appeared during the run.
std::string repository_appeared(const fs::path& path) {
  return fmt::format(
      "the git repository {} appeared in the workspace during the run (the sandbox's or another "
      "program's)",
      escaped_path(path));
}

/// What `set_aside` did, as words that follow "kiv", ending in what it comes to.
std::string set_aside_done_text(const GitDirectorySetAside& set_aside) {
  std::vector<std::string> renamed;
  for (const auto& [name, taken] : set_aside.renamed) {
    renamed.push_back(fmt::format("its {} to {}", name, escaped_text(taken)));
  }
  std::vector<std::string> done;
  if (!renamed.empty()) done.push_back("renamed " + listed_in_words(renamed));
  if (!set_aside.hooks.empty()) {
    std::vector<std::string> hooks;
    for (const std::string& name : set_aside.hooks) hooks.push_back(escaped_text(name));
    done.push_back(fmt::format("moved its hooks into {}", fmt::join(hooks, " and ")));
  }
  if (done.empty()) return "found no configuration and no hooks but git's samples in it, so git runs nothing from it";
  return fmt::format("{}, so git runs nothing from it", fmt::join(done, " and "));
}

/// Whether `relative` below `root` lies in (or is) one of the places `moved` whole.
bool moved_with(const std::vector<std::pair<Root, fs::path>>& moved, Root root, const fs::path& relative) {
  return std::any_of(moved.begin(), moved.end(), [&](const auto& place) {
    return place.first == root && path_within(relative, place.second);
  });
}

/// A git repository that appeared during the run, as the look after it set it aside.
struct AppearedRepository {
  fs::path path;
  std::optional<FileKey> identity;
  /// Where it was moved whole; nothing when it was gone; the failure when it stays.
  Result<std::optional<fs::path>> moved = std::optional<fs::path>();
  /// Where it stays: what of it git would run set aside inside.
  std::optional<Result<GitDirectorySetAside>> inside;
  bool said_before = false;  ///< named while the sandbox ran
  /// The ".git" files and links that led to it, renamed with it: each as (its path, the name
  /// it took), or its failure.
  std::vector<std::pair<fs::path, Result<std::optional<std::string>>>> pointers;
};

/// What the look after a run says about one thing it set aside: the repository of that
/// index among those that appeared, or the words themselves.
struct Said {
  std::optional<std::size_t> repository;
  std::string text;
};

/// Moves the git directory `relative` below the open root `root_fd` (at `root`) out of git's
/// way; where it cannot be moved, sets what git would run from it aside inside instead
/// (`quarantine_directory`).
AppearedRepository set_repository_aside(int root_fd, const fs::path& root, const fs::path& relative,
                                        const KnownGitDirectories& known, bool said_before) {
  AppearedRepository repository;
  repository.path = root / relative;
  repository.said_before = said_before;
  auto parent = open_below(root_fd, relative.parent_path());
  if (!parent) {
    repository.moved = std::unexpected(parent.error());
  } else {
    const std::string name = relative.filename().native();
    if (auto identity = entry_identity(parent->get(), name.c_str())) {
      repository.identity = FileKey{identity->device, identity->inode};
    }
    Result<UniqueFd> grandparent = os_failure(ENOENT);
    if (relative.has_parent_path()) grandparent = open_below(root_fd, relative.parent_path().parent_path());
    repository.moved = move_git_directory_aside(parent->get(), repository.path, grandparent ? grandparent->get() : -1);
    if (repository.moved) return repository;
  }
  repository.inside = quarantine_directory(root_fd, root, relative, known);
  return repository;
}

/// The warning about `repository`, or nothing: one said while the sandbox ran is said again
/// only where it could not be moved.
std::optional<std::string> appeared_warning(const AppearedRepository& repository) {
  std::vector<std::string> pointers;
  std::vector<std::string> failures;
  for (const auto& [pointer, set] : repository.pointers) {
    if (set && *set) pointers.push_back(fmt::format("{} to {}", escaped_path(pointer), escaped_text(**set)));
    if (!set) failures.push_back(fmt::format("{} ({})", escaped_path(pointer), set.error().display()));
  }
  std::string tail;
  if (!pointers.empty()) tail += fmt::format(", and renamed what led git to it ({})", fmt::join(pointers, ", "));
  if (!failures.empty()) {
    tail += fmt::format("; kiv could not rename what led git to it ({}): remove it before you use git there",
                        fmt::join(failures, ", "));
  }
  if (repository.moved) {
    if (repository.said_before && failures.empty()) return std::nullopt;
    if (!*repository.moved) {
      if (repository.said_before) return std::nullopt;
      return fmt::format("{}, and was gone when kiv looked{}", repository_appeared(repository.path), tail);
    }
    if (repository.said_before) {
      return fmt::format("kiv moved the git repository {}, which it set aside during the run, to {}{}",
                         escaped_path(repository.path), escaped_path(**repository.moved), tail);
    }
    return fmt::format("{}; kiv moved it to {}, where git never looks for a repository{}",
                       repository_appeared(repository.path), escaped_path(**repository.moved), tail);
  }
  const std::string could_not =
      fmt::format("kiv could not move it out of git's way ({})", repository.moved.error().display());
  if (!repository.inside || !*repository.inside) {
    return fmt::format(
        "{}, and {}; git would run its configuration and hooks, which kiv could not put out of its reach either{}: "
        "look at it before you use git there{}",
        repository_appeared(repository.path), could_not,
        repository.inside ? fmt::format(" ({})", repository.inside->error().display()) : std::string(), tail);
  }
  if (repository.said_before) {
    return fmt::format("the git repository {}, which kiv set aside during the run, stays where it is: {}, and every "
                       "later run gives it mounts of its own until you move it away{}",
                       escaped_path(repository.path), could_not, tail);
  }
  return fmt::format("{}; {}, and instead {}{}", repository_appeared(repository.path), could_not,
                     set_aside_done_text(**repository.inside), tail);
}

/// The walked directories that git now takes for git directories and did not before: those at a
/// place the census before did not list are repositories that appeared, set aside whole
/// (`appeared`); in one that was there, what of `GIT_DIRECTORY_MARKERS` appeared is renamed
/// (said in `said`, in order with the repositories), so that the user's directory is never taken
/// away. Neither the user's git directories (`users`) nor what lies in a place `moved` whole is
/// touched.
void quarantine_git_like(const GitCensus& before, const GitCensus& now, const std::optional<FileTime>& ended,
                         const std::vector<fs::path>& set_aside_before, const std::set<FileKey>& users,
                         const KnownGitDirectories& known, int root_fd, std::vector<AppearedRepository>& appeared,
                         std::vector<std::pair<Root, fs::path>>& moved, std::vector<Said>& said) {
  std::unordered_map<std::string_view, const GitCensusDirectory*> was;
  for (const GitCensusDirectory& directory : now.directories) {
    if (!directory.git_directory() || users.contains(FileKey{directory.device, directory.inode})) continue;
    const fs::path relative(directory.relative);
    // Set aside already, by an earlier look or by the sandbox: git never enters it.
    if (is_set_aside_name(relative.filename().native())) continue;
    if (moved_with(moved, Root::workspace, relative)) continue;
    if (was.empty()) {
      for (const GitCensusDirectory& old : before.directories) was.emplace(old.relative, &old);
    }
    auto earlier = was.find(directory.relative);
    const GitCensusDirectory* old = earlier == was.end() ? nullptr : earlier->second;
    if (old && old->git_directory()) continue;
    const fs::path path = now.roots.workspace / relative;
    const bool said_before = named_in(set_aside_before, path);
    // A place the census before would have listed, had no bound stopped it, holds a repository
    // of its own making.
    const bool unlisted = before.truncated && old == nullptr && !relative.empty() &&
                          !was.contains(relative.parent_path().native());
    if (old == nullptr && !relative.empty() && !unlisted) {
      if (root_fd < 0) continue;
      AppearedRepository repository = set_repository_aside(root_fd, now.roots.workspace, relative, known, said_before);
      if (repository.moved) moved.emplace_back(Root::workspace, relative);
      said.push_back({appeared.size(), {}});
      appeared.push_back(std::move(repository));
      continue;
    }
    std::vector<std::string> markers;
    for (const GitCensusMarker& marker : directory.markers) {
      // A file removed and made again may get the inode number it had; its birth (or change)
      // time tells them apart.
      const bool there_before =
          (old && std::any_of(old->markers.begin(), old->markers.end(),
                              [&](const auto& m) {
                                return m.name == marker.name && m.inode == marker.inode && m.made == marker.made &&
                                       m.born == marker.born;
                              })) ||
          (unlisted && marker.born && marker.made < before.taken);
      if (!there_before && !made_after(ended, marker.made, marker.born)) markers.push_back(marker.name);
    }
    if (markers.empty()) continue;
    auto opened = root_fd >= 0 ? open_below(root_fd, relative) : Result<UniqueFd>(os_failure(EBADF));
    std::vector<std::string> renamed;
    std::optional<Error> failure;
    for (const std::string& name : markers) {
      auto set =
          opened ? set_aside(opened->get(), name) : Result<std::optional<std::string>>(std::unexpected(opened.error()));
      if (set && *set) renamed.push_back(fmt::format("{} to {}", escaped_text(name), escaped_text(**set)));
      if (!set && !failure) failure = set.error();
    }
    const std::string became = fmt::format(
        "{} became a git directory during the run (the sandbox's doing or another program's)", escaped_path(path));
    if (failure) {
      said.push_back({std::nullopt, fmt::format("{}, and git would run its configuration; kiv could not put it out of "
                                                "git's reach ({}): look at it before you use git there",
                                                became, failure->display())});
    } else if (!renamed.empty() && !said_before) {
      said.push_back({std::nullopt, fmt::format("{}; kiv renamed what appeared there ({}), so git no longer takes it "
                                                "for one",
                                                became, fmt::join(renamed, ", "))});
    }
  }
}

}  // namespace

Result<GitDirectorySetAside> set_git_directory_aside(int git_directory_fd) {
  return set_directory_aside(git_directory_fd, false);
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

std::string repository_set_aside_warning(const fs::path& path, const Error* failure) {
  if (failure != nullptr) {
    return fmt::format(
        "{}, and git would run its configuration and hooks; kiv could not put them out of git's reach ({}): look at it "
        "before you use git there",
        repository_appeared(path), failure->display());
  }
  return fmt::format(
      "{}; kiv renamed whatever of its configuration and hooks git would run (each with {}-<n> appended), so git runs "
      "nothing from it, and moves it out of git's way once the run has ended",
      repository_appeared(path), QUARANTINED_SUFFIX);
}

std::string repository_set_aside_warning(const fs::path& path, const Result<GitDirectorySetAside>& set_aside) {
  if (!set_aside) return repository_set_aside_warning(path, &set_aside.error());
  return fmt::format("{}; kiv {}, and moves it out of git's way once the run has ended", repository_appeared(path),
                     set_aside_done_text(*set_aside));
}

Result<std::optional<fs::path>> move_git_directory_aside(int parent_fd, const fs::path& path, int grandparent_fd) {
  const std::string name = path.filename().native();
  if (grandparent_fd < 0 || path.parent_path().filename() != "worktrees") {
    auto moved = move_planted_aside(parent_fd, name);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return std::optional<fs::path>();
    return std::optional<fs::path>(path.parent_path() / **moved);
  }
  struct stat status {};
  if (fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return os_failure(errno);
  }
  auto made = make_set_aside_directory(grandparent_fd, "worktrees");
  if (!made) return std::unexpected(made.error());
  auto target = open_directory_at(grandparent_fd, made->c_str());
  if (!target) return std::unexpected(target.error());
  if (renameat2(parent_fd, name.c_str(), target->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    unlinkat(grandparent_fd, made->c_str(), AT_REMOVEDIR);
    if (error == ENOENT) return std::optional<fs::path>();
    return os_failure(error);
  }
  return std::optional<fs::path>(path.parent_path().parent_path() / *made / name);
}

Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds,
                            std::optional<FileTime> ended, const std::vector<fs::path>& already_named,
                            const std::set<FileKey>& users) {
  Warnings warnings;
  // Said at once: a look that must outlive its process notes its acts itself and settles the
  // indexes before it comes here.
  IndexRepairJournal journal;
  warnings.append(settle_index_problems(now, &before, journal, already_named).warnings);
  const KnownGitDirectories known(now);
  const std::vector<GitCensusEntry> created = created_since(before, now, ended);
  UniqueFd workspace_fd(open(now.roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd common_fd;
  if (now.roots.outside_common) {
    common_fd = UniqueFd(open(now.roots.outside_common->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  auto root_fd_of = [&](Root root) { return root == Root::workspace ? workspace_fd.get() : common_fd.get(); };
  // Where each new ".git" file or link leads, looked at before anything is moved.
  std::vector<std::optional<FileKey>> leads(created.size());
  for (std::size_t at = 0; at < created.size(); ++at) {
    const GitCensusEntry& entry = created[at];
    const fs::path* root = root_path(now.roots, entry.root);
    if (root == nullptr || root_fd_of(entry.root) < 0 || entry.relative.filename() != DOT_GIT) continue;
    if (auto target = pointer_target(entry, *root, root_fd_of(entry.root))) {
      if (auto identity = leads_to(*target)) leads[at] = FileKey{identity->first, identity->second};
    }
  }
  // The repositories that appeared: first the walked directories at new places (what git
  // keeps inside such a one goes with it), then the git directories of the entries.
  std::vector<AppearedRepository> appeared;
  std::vector<std::pair<Root, fs::path>> moved;
  std::vector<Said> git_like;
  quarantine_git_like(before, now, ended, already_named, users, known, workspace_fd.get(), appeared, moved, git_like);
  std::vector<Said> said(created.size());
  for (std::size_t at = 0; at < created.size(); ++at) {
    const GitCensusEntry& entry = created[at];
    const fs::path* root = root_path(now.roots, entry.root);
    if (root == nullptr || entry.relative.empty() || moved_with(moved, entry.root, entry.relative)) continue;
    const fs::path path = *root / entry.relative;
    const int root_fd = root_fd_of(entry.root);
    if (entry.kind == Kind::state) {
      if (root_fd >= 0) said[at].text = quarantine_state(root_fd, path, entry);
      continue;
    }
    if (entry.kind != Kind::git_directory || users.contains(FileKey{entry.identity.device, entry.identity.inode})) {
      continue;
    }
    AppearedRepository repository;
    if (root_fd >= 0) {
      repository = set_repository_aside(root_fd, *root, entry.relative, known, named_in(already_named, path));
    } else {
      repository.path = path;
      repository.moved = os_failure(EBADF);
    }
    if (repository.moved) moved.emplace_back(entry.root, entry.relative);
    said[at].repository = appeared.size();
    appeared.push_back(std::move(repository));
  }
  // What led git to a repository set aside goes with it; a ".git" file that leads to a git
  // directory of the census left in place needs nothing; the rest is renamed.
  for (std::size_t at = 0; at < created.size(); ++at) {
    const GitCensusEntry& entry = created[at];
    const fs::path* root = root_path(now.roots, entry.root);
    if (root == nullptr || entry.kind == Kind::state || entry.kind == Kind::git_directory ||
        moved_with(moved, entry.root, entry.relative)) {
      continue;
    }
    const fs::path path = *root / entry.relative;
    const int root_fd = root_fd_of(entry.root);
    auto parent = root_fd >= 0 ? open_below(root_fd, entry.relative.parent_path()) : Result<UniqueFd>(os_failure(EBADF));
    auto rename_it = [&] {
      return parent ? set_aside(parent->get(), entry.relative.filename().native())
                    : Result<std::optional<std::string>>(std::unexpected(parent.error()));
    };
    auto led_to = std::find_if(appeared.begin(), appeared.end(), [&](const AppearedRepository& repository) {
      return leads[at] && repository.identity == leads[at];
    });
    if (led_to != appeared.end()) {
      auto set = rename_it();
      if (!set || *set) led_to->pointers.emplace_back(path, std::move(set));
      continue;
    }
    if (root_fd >= 0 && entry.kind == Kind::git_file && entry.relative.filename() == DOT_GIT) {
      auto target = pointer_target(entry, *root, root_fd);
      if (target && known.reached_from(*target)) continue;
    }
    auto set = rename_it();
    if (set && !*set) continue;
    const std::string shown = fmt::format(
        "{} appeared in the workspace during the run (the sandbox's or another program's) and could lead git to hooks "
        "and configuration kiv cannot check",
        escaped_path(path));
    if (set) {
      said[at].text = fmt::format("{}; kiv renamed it to {}", shown, escaped_text(**set));
    } else {
      said[at].text = fmt::format("{}; kiv could not rename it ({}): remove it before you use git there", shown,
                             set.error().display());
    }
  }
  // In the order the census found them, the walked directories last.
  said.insert(said.end(), std::make_move_iterator(git_like.begin()), std::make_move_iterator(git_like.end()));
  for (const Said& one : said) {
    if (one.repository) {
      if (auto warning = appeared_warning(appeared[*one.repository])) warnings.warning(*warning);
    } else if (!one.text.empty()) {
      warnings.warning(one.text);
    }
  }
  if (now.truncated) warnings.warning(cut_short_warning(now, bounds));
  return warnings;
}

}  // namespace kiv
