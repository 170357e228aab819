#include "git_protection/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

/// Whether the ".git" file `entry` leads to a git directory of the census, or to one of
/// `set_aside_before` (set aside while the sandbox ran). A ".git" link never
/// counts: git makes none, and one the sandbox made may lead elsewhere by the next run.
bool leads_to_known(const GitCensusEntry& entry, const fs::path& root, int root_fd, const KnownGitDirectories& known,
                    const std::vector<fs::path>& set_aside_before) {
  if (entry.kind != Kind::git_file) return false;
  const fs::path path = root / entry.relative;
  auto parent = open_below(root_fd, entry.relative.parent_path());
  if (!parent) return false;
  auto content = read_regular_file_at(parent->get(), entry.relative.filename().native(), MAX_POINTER_BYTES);
  if (!content) return false;
  auto target = named_path(*content, "gitdir:", path.parent_path());
  if (!target) return false;
  return known.reached_from(*target) || named_in(set_aside_before, *target);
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

/// Sets aside what of `GIT_DIRECTORY_MARKERS` appeared in walked directories that git now takes
/// for git directories and did not before.
void quarantine_git_like(const GitCensus& before, const GitCensus& now, const std::optional<FileTime>& ended,
                         const std::vector<fs::path>& set_aside_before, Warnings& warnings) {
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
    // Set aside while the sandbox ran, as a git directory a gitlink led to: said then.
    if (named_in(set_aside_before, now.roots.workspace / directory.relative)) continue;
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
      auto set =
          opened ? set_aside(opened->get(), name) : Result<std::optional<std::string>>(std::unexpected(opened.error()));
      if (set && *set) renamed.push_back(fmt::format("{} to {}", escaped_text(name), escaped_text(**set)));
      if (!set && !failure) failure = set.error();
    }
    const std::string became = fmt::format(
        "{} became a git directory during the run (the sandbox's doing or another program's)", escaped_path(path));
    if (failure) {
      warnings.warning(fmt::format("{}, and git would run its configuration; kiv could not put it out of git's reach "
                                   "({}): look at it before you use git there",
                                   became, failure->display()));
    } else if (!renamed.empty()) {
      warnings.warning(fmt::format("{}; kiv renamed what appeared there ({}), so git no longer takes it for one",
                                   became, fmt::join(renamed, ", ")));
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

namespace {

/// The start of every warning about a git repository that appeared during the run.
std::string repository_appeared(const fs::path& path) {
  return fmt::format(
      "the git repository {} appeared in the workspace during the run (the sandbox's or another "
      "program's)",
      escaped_path(path));
}

}  // namespace

std::string repository_set_aside_warning(const fs::path& path, const Error* failure) {
  if (failure != nullptr) {
    return fmt::format(
        "{}, and git would run its configuration and hooks; kiv could not put them out of git's reach ({}): look at it "
        "before you use git there",
        repository_appeared(path), failure->display());
  }
  return fmt::format(
      "{}; kiv renamed whatever of its configuration and hooks git would run (each with {}-<n> appended), so git runs "
      "nothing from it",
      repository_appeared(path), QUARANTINED_SUFFIX);
}

std::string repository_set_aside_warning(const fs::path& path, const Result<GitDirectorySetAside>& set_aside) {
  if (!set_aside) return repository_set_aside_warning(path, &set_aside.error());
  const std::string appeared = repository_appeared(path);
  std::vector<std::string> renamed;
  for (const auto& [name, taken] : set_aside->renamed)
    renamed.push_back(fmt::format("its {} to {}", name, escaped_text(taken)));
  std::vector<std::string> done;
  if (!renamed.empty()) done.push_back("renamed " + listed_in_words(renamed));
  if (!set_aside->hooks.empty()) {
    std::vector<std::string> hooks;
    for (const std::string& name : set_aside->hooks) hooks.push_back(escaped_text(name));
    done.push_back(fmt::format("moved its hooks into {}", fmt::join(hooks, " and ")));
  }
  if (done.empty()) {
    return fmt::format("{}; it holds no configuration and no hooks but git's samples, so git runs nothing from it",
                       appeared);
  }
  return fmt::format("{}; kiv {}, so git runs nothing from it", appeared, fmt::join(done, " and "));
}

Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds,
                            std::optional<FileTime> ended, const std::vector<fs::path>& already_named) {
  Warnings warnings;
  // Said at once: a look that must outlive its process notes its acts itself and settles the
  // indexes before it comes here.
  IndexRepairJournal journal;
  warnings.append(settle_index_problems(now, &before, journal, already_named).warnings);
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
      auto done = root_fd ? quarantine_directory(root_fd.get(), *root, entry.relative, known)
                          : Result<GitDirectorySetAside>(os_failure(errno));
      // Set aside while the sandbox ran, and said then.
      if (done && named_in(already_named, path)) continue;
      warnings.warning(repository_set_aside_warning(path, done));
      continue;
    }
    // A ".git" file that leads to a git directory of the census, or to one set aside while the
    // sandbox ran, needs nothing more; a link is set aside wherever it leads.
    if (root_fd && entry.relative.filename() == DOT_GIT &&
        leads_to_known(entry, *root, root_fd.get(), known, already_named)) {
      continue;
    }
    auto parent =
        root_fd ? open_below(root_fd.get(), entry.relative.parent_path()) : Result<UniqueFd>(os_failure(errno));
    auto set = parent ? set_aside(parent->get(), entry.relative.filename().native())
                      : Result<std::optional<std::string>>(std::unexpected(parent.error()));
    if (set && !*set) continue;
    const std::string appeared = fmt::format(
        "{} appeared in the workspace during the run (the sandbox's or another program's) and could lead git to hooks "
        "and configuration kiv cannot check",
        escaped_path(path));
    if (set) {
      warnings.warning(fmt::format("{}; kiv renamed it to {}", appeared, escaped_text(**set)));
    } else {
      warnings.warning(fmt::format("{}; kiv could not rename it ({}): remove it before you use git there", appeared,
                                   set.error().display()));
    }
  }
  quarantine_git_like(before, now, ended, already_named, warnings);
  if (now.truncated) warnings.warning(cut_short_warning(now, bounds));
  return warnings;
}

}  // namespace kiv
