#include "git_protection/git_metadata_mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git_protection/git_config_targets.h"
#include "git_protection/nested_git_directories.h"
#include "git_protection/set_aside_names.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/paths.h"
#include "util/text.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<GitProtectionError>;

constexpr std::string_view PIN_SOURCE = "git directory";
constexpr std::string_view METADATA_SOURCE = "git metadata";
constexpr std::string_view COMMONDIR = "commondir";
constexpr std::string_view CONFIG_WORKTREE = "config.worktree";
constexpr std::string_view MODULES = "modules";
// Where git finds a linked worktree's work tree, and writes its ".git" file on `git worktree
// repair`.
constexpr std::string_view GITDIR = "gitdir";

// What git writes to "commondir" is one path; the repository's "config" is the user's own
// and may be long, but the bound keeps a planted giant out of memory.
constexpr std::size_t MAX_COMMONDIR_BYTES = 4096;
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;
// A git directory holds a few dozen entries; what kiv set aside there is among them.
constexpr std::size_t MAX_GIT_DIRECTORY_ENTRIES = 4096;

enum class Expected { directory, file };

Failure unprotected(const fs::path& path, std::string problem) {
  return Failure(GitProtectionError{GitProtectionError::Unprotected{path, std::move(problem)}});
}

Failure unprotected(const fs::path& path, int error_number) {
  if (error_number == ELOOP) return unprotected(path, "it is a symbolic link");
  if (error_number == ENOTDIR) return unprotected(path, "it is not a directory");
  return unprotected(path, os_error_text(error_number));
}

Failure planted(const fs::path& path, std::string problem) {
  return Failure(GitProtectionError{GitProtectionError::RedirectPlanted{path, std::move(problem)}});
}

/// Whether what `status` describes is what the protected name must be; the failure otherwise.
std::expected<void, GitProtectionError> check_kind(const fs::path& path, const struct stat& status, Expected expected) {
  if (S_ISLNK(status.st_mode)) return unprotected(path, ELOOP);
  if (expected == Expected::directory && !S_ISDIR(status.st_mode)) return unprotected(path, ENOTDIR);
  if (expected == Expected::file && !S_ISREG(status.st_mode)) return unprotected(path, "it is not a regular file");
  return {};
}

std::string container_child(const std::string& container, std::string_view name) {
  if (container.ends_with('/')) return container + std::string(name);
  return container + "/" + std::string(name);
}

/// Why `name` in the open directory `directory_fd` could not be opened as a directory
/// (`error_number`): a link, opened without being followed, fails as "not a directory".
int opening_error(int directory_fd, const char* name, int error_number) {
  struct stat status {};
  if (error_number == ENOTDIR && fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    return ELOOP;
  }
  return error_number;
}

/// Whether `mounts` or `areas` already have a mount at `container`.
bool mounted_at(const std::vector<GitMount>& mounts, const std::vector<GitMount>& areas, const std::string& container) {
  auto at = [&container](const GitMount& mount) { return mount.container == container; };
  return std::any_of(mounts.begin(), mounts.end(), at) || std::any_of(areas.begin(), areas.end(), at);
}

/// Opens `directory`, which lies inside `area`'s host path, from the area down one component
/// at a time without following a link. Each directory below the area becomes a mount point of
/// its own (`pins`), so that the sandbox cannot rename it away; `container` is where the
/// sandbox sees `directory`. Without `pin` the directories are only opened.
std::expected<UniqueFd, GitProtectionError> open_pinned(const GitMount& area, const fs::path& directory,
                                                        const std::vector<GitMount>& areas, std::vector<GitMount>& pins,
                                                        std::string& container, bool create = false, bool pin = true) {
  UniqueFd current(open(area.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return unprotected(area.host, errno);
  fs::path host = area.host;
  container = area.container;
  for (const fs::path& component : directory.lexically_relative(area.host)) {
    if (component.empty() || component == ".") continue;
    host /= component;
    container = container_child(container, component.native());
    auto next = open_directory_at(current.get(), component.c_str());
    if (!next && create && next.error().os_code == ENOENT) {
      if (mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
        return Failure(git_create_dir_error(host, errno));
      }
      next = open_directory_at(current.get(), component.c_str());
    }
    if (!next) return unprotected(host, opening_error(current.get(), component.c_str(), next.error().os_code));
    current = std::move(*next);
    if (pin && !mounted_at(pins, areas, container)) {
      pins.push_back(GitMount{host, container, MountMode::rw, std::string(PIN_SOURCE)});
    }
  }
  return current;
}

/// Looks at `name` in the open `directory` without following a link and checks its kind; a
/// missing one is created when `create` says so (an empty directory, an empty file), never
/// through a link. Whether it is there now.
std::expected<bool, GitProtectionError> look_at(int directory_fd, const fs::path& directory, std::string_view name,
                                                Expected expected, bool create) {
  const std::string entry(name);
  const fs::path path = directory / entry;
  struct stat status {};
  if (fstatat(directory_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unprotected(path, errno);
    if (!create) return false;
    if (expected == Expected::directory) {
      if (mkdirat(directory_fd, entry.c_str(), 0777) != 0 && errno != EEXIST) {
        return Failure(git_create_dir_error(path, errno));
      }
    } else {
      UniqueFd file(openat(directory_fd, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file && errno != EEXIST) return Failure(git_create_dir_error(path, errno));
    }
    if (fstatat(directory_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return unprotected(path, errno);
  }
  if (auto checked = check_kind(path, status, expected); !checked) return std::unexpected(checked.error());
  return true;
}

/// The ".git" of the work tree when the workspace is its top level: a file (a linked
/// worktree's or a submodule's) is mounted read-only where it is, so it cannot be pointed at
/// another git directory; a directory is the git directory itself, pinned with it.
std::expected<void, GitProtectionError> protect_dot_git(const GitRepositoryFacts& git, const GitMount& workspace,
                                                        std::vector<GitMount>& mounts, CanonicalPaths& paths) {
  if (!git.top_level) return {};
  auto top_level = paths.resolve(*git.top_level);
  if (!top_level || !same_path(*top_level, workspace.host)) return {};
  const fs::path dot_git = workspace.host / ".git";
  struct stat status {};
  if (lstat(dot_git.c_str(), &status) != 0) return {};
  if (S_ISLNK(status.st_mode)) return unprotected(dot_git, ELOOP);
  if (S_ISREG(status.st_mode)) {
    mounts.push_back(
        GitMount{dot_git, container_child(workspace.container, ".git"), MountMode::ro, std::string(METADATA_SOURCE)});
  }
  return {};
}

/// What a protected git directory is to git.
enum class Role {
  repository,  ///< its own hooks and configuration run (the common directory, a submodule's)
  worktree,    ///< a linked worktree's: "commondir" names the repository whose hooks and configuration run
};

/// A git directory to protect; `common` is the one whose configuration applies to it (itself
/// for a repository).
struct ProtectedDirectory {
  fs::path path;
  Role role = Role::repository;
  fs::path common;
  /// Found by the walk of the workspace rather than through the workspace's repository.
  bool found = false;
  /// Which of the git directories found it came with (`found`): the one itself, or the
  /// repository that keeps it, or the one whose configuration applies to it.
  std::size_t found_index = 0;
};

/// The areas through which the sandbox sees `directory` read-write.
std::vector<const GitMount*> areas_showing(const fs::path& directory, const std::vector<GitMount>& areas) {
  std::vector<const GitMount*> showing;
  for (const GitMount& area : areas) {
    if (area.mode == MountMode::rw && path_within(directory, area.host)) showing.push_back(&area);
  }
  return showing;
}

/// Mounts the ".git" file `file` (in the workspace, found before the run) read-only where one
/// of `areas` shows it, so that the sandbox can neither write it over in place nor rename or
/// remove it: the directories on the way become mount points (`pins`), then the file is mounted
/// on itself (`read_only`), unless a mount is there already. One gone since is left. With
/// `lean` only the file is mounted, and it is noted in `partly`.
std::expected<void, GitProtectionError> protect_git_file(const fs::path& file, const std::vector<GitMount>& areas,
                                                         std::vector<GitMount>& pins, std::vector<GitMount>& read_only,
                                                         bool lean, std::vector<fs::path>& partly) {
  const fs::path parent = file.parent_path();
  for (const GitMount* area : areas_showing(parent, areas)) {
    std::string container;
    auto opened = open_pinned(*area, parent, areas, pins, container, false, !lean);
    if (!opened) return std::unexpected(opened.error());
    const std::string name = file.filename().native();
    const std::string at = container_child(container, name);
    if (mounted_at(pins, read_only, at)) continue;
    auto present = look_at(opened->get(), parent, name, Expected::file, false);
    if (!present) return std::unexpected(present.error());
    if (!*present) continue;
    read_only.push_back(GitMount{file, at, MountMode::ro, std::string(METADATA_SOURCE)});
    if (lean && (partly.empty() || partly.back() != file)) partly.push_back(file);
  }
  return {};
}

/// The git directories kept inside the common directory `common`, opened from the first area
/// that shows it, as directories to protect.
std::expected<std::vector<ProtectedDirectory>, GitProtectionError> nested_directories(
    const fs::path& common, const std::vector<GitMount>& areas) {
  auto showing = areas_showing(common, areas);
  if (showing.empty()) return std::vector<ProtectedDirectory>{};
  std::vector<GitMount> ignored_pins;
  std::string ignored_container;
  auto opened = open_pinned(*showing.front(), common, areas, ignored_pins, ignored_container);
  if (!opened) return std::unexpected(opened.error());
  const NestedGitBounds bounds;
  NestedGitDirectories nested = find_nested_git_directories(opened->get(), bounds);
  if (nested.truncated) {
    return unprotected(common, fmt::format("it holds more submodule and worktree git directories than kiv walks "
                                           "({} entries, {} levels deep), and kiv cannot protect what it does not see",
                                           bounds.max_entries, bounds.max_depth));
  }
  std::vector<ProtectedDirectory> found;
  for (const NestedGitEntry& entry : nested.entries) {
    const fs::path path = common / entry.relative;
    switch (entry.kind) {
      case NestedGitEntry::Kind::link: return unprotected(path, ELOOP);
      case NestedGitEntry::Kind::submodule: found.push_back({path, Role::repository, path}); break;
      case NestedGitEntry::Kind::worktree:
        found.push_back({path, Role::worktree, entry.owner.empty() ? common : common / entry.owner});
        break;
    }
  }
  return found;
}

constexpr std::string_view COMMONDIR_IN_REPOSITORY =
    "would make git take its hooks and configuration from another directory, and a repository's own git directory "
    "never has one";

/// The git directories of the work tree `git` describes, the common one first and each
/// repository before what it holds.
std::expected<std::vector<ProtectedDirectory>, GitProtectionError> workspace_repository_directories(
    const GitRepositoryFacts& git, const std::vector<GitMount>& areas, CanonicalPaths& paths) {
  std::vector<ProtectedDirectory> directories;
  if (!git.inside_work_tree || !git.git_dir) {
    // Git finds no repository where a "commondir" names nothing, say; the workspace's own
    // ".git" directory is protected all the same.
    const fs::path dot_git = areas.front().host / ".git";
    struct stat status {};
    if (lstat(dot_git.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      directories.push_back({dot_git, Role::repository, dot_git});
    }
    return directories;
  }
  auto own = paths.resolve(*git.git_dir);
  auto common = paths.resolve(git.common_dir.value_or(*git.git_dir));
  if (!own || !common) return directories;
  // Only a linked worktree's git directory, "<common>/worktrees/<name>", names its common
  // directory; git answered from a "commondir" anywhere else.
  if (*own != *common && own->parent_path() != *common / "worktrees") {
    const fs::path commondir = *own / std::string(COMMONDIR);
    struct stat status {};
    if (lstat(commondir.c_str(), &status) == 0) return planted(commondir, std::string(COMMONDIR_IN_REPOSITORY));
  }
  directories.push_back({*common, Role::repository, *common});
  auto nested = nested_directories(*common, areas);
  if (!nested) return std::unexpected(nested.error());
  directories.insert(directories.end(), nested->begin(), nested->end());
  const bool listed = std::any_of(directories.begin(), directories.end(),
                                  [&](const ProtectedDirectory& directory) { return directory.path == *own; });
  if (!listed) directories.push_back({*own, Role::worktree, *common});
  return directories;
}

/// The common directory that the "commondir" of the git directory `path` names, made
/// canonical; nothing when it has none (or one that names nothing there is).
std::optional<fs::path> named_common(const fs::path& path) {
  auto directory = open_directory_at(AT_FDCWD, path.c_str());
  if (!directory) return std::nullopt;
  auto text = read_regular_file_at(directory->get(), COMMONDIR, MAX_COMMONDIR_BYTES);
  if (!text) return std::nullopt;
  const fs::path named(std::string(trim_ascii_whitespace(*text)));
  if (named.empty()) return std::nullopt;
  std::error_code error;
  fs::path common = fs::canonical(named.is_absolute() ? named : path / named, error);
  if (error) return std::nullopt;
  return common;
}

/// Every git directory to protect: those of the workspace's repository, then each git
/// directory found in the workspace (`found`) with what it holds. A found one that is a linked
/// worktree's (it has a "commondir") is protected as one, with the repository it names.
std::expected<std::vector<ProtectedDirectory>, GitProtectionError> directories_to_protect(
    const GitRepositoryFacts& git, const std::vector<GitMount>& areas, const std::vector<fs::path>& found,
    CanonicalPaths& paths) {
  auto directories = workspace_repository_directories(git, areas, paths);
  if (!directories) return directories;
  auto listed = [&](const fs::path& path) {
    return std::any_of(directories->begin(), directories->end(),
                       [&](const ProtectedDirectory& directory) { return directory.path == path; });
  };
  auto add_repository = [&](const fs::path& path, std::size_t index) -> std::expected<void, GitProtectionError> {
    directories->push_back({path, Role::repository, path, true, index});
    auto nested = nested_directories(path, areas);
    if (!nested) return std::unexpected(nested.error());
    for (ProtectedDirectory& directory : *nested) {
      directory.found = true;
      directory.found_index = index;
      if (!listed(directory.path)) directories->push_back(std::move(directory));
    }
    return {};
  };
  for (std::size_t index = 0; index < found.size(); ++index) {
    const fs::path& path = found[index];
    if (listed(path)) continue;
    if (const std::optional<fs::path> common = named_common(path)) {
      if (!listed(*common)) {
        if (auto added = add_repository(*common, index); !added) return std::unexpected(added.error());
      }
      if (!listed(path)) directories->push_back({path, Role::worktree, *common, true, index});
      continue;
    }
    if (auto added = add_repository(path, index); !added) return std::unexpected(added.error());
  }
  return directories;
}

/// The device and inode of `path`, links followed; nothing when it cannot be looked at.
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

/// The worktree git directory's "commondir", which must name `directory.common`.
std::expected<void, GitProtectionError> check_commondir(const ProtectedDirectory& directory, int directory_fd) {
  const fs::path path = directory.path / std::string(COMMONDIR);
  auto text = read_regular_file_at(directory_fd, COMMONDIR, MAX_COMMONDIR_BYTES);
  if (!text) {
    if (text.error().os_code != 0) return unprotected(path, text.error().os_code);
    return unprotected(path, text.error().display());
  }
  const fs::path named(std::string(trim_ascii_whitespace(*text)));
  const auto target = named.empty() ? std::nullopt : identity_of(named.is_absolute() ? named : directory.path / named);
  if (target && target == identity_of(directory.common)) return {};
  return planted(path, fmt::format("names {} instead of the common git directory {}", escaped_text(named.native()),
                                   escaped_path(directory.common)));
}

/// Whether the configuration of the common directory `common` (held open as `common_fd`, or
/// opened here when the sandbox does not see it) enables a "config.worktree".
bool worktree_config_enabled(const fs::path& common, int common_fd) {
  UniqueFd opened;
  if (common_fd < 0) {
    opened = UniqueFd(open(common.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return false;
    common_fd = opened.get();
  }
  auto config = read_regular_file_at(common_fd, "config", MAX_CONFIG_BYTES);
  return config && git_config_text_enables(*config, "extensions.worktreeConfig");
}

/// The names in the open git directory `directory_fd` (at `path`) that kiv gave what it set
/// aside there, numbered or not, of the names git would run or follow ("commondir",
/// "config.worktree", "config", "hooks"), in that order and by name: only regular files and
/// directories. More entries than a git directory holds fail with `Unprotected`.
std::expected<std::vector<std::string>, GitProtectionError> set_aside_names(int directory_fd, const fs::path& path) {
  auto entries = list_directory_entries(directory_fd, MAX_GIT_DIRECTORY_ENTRIES + 1);
  if (!entries) return unprotected(path, entries.error().os_code);
  if (entries->size() > MAX_GIT_DIRECTORY_ENTRIES) {
    return unprotected(path, fmt::format("it holds more than {} entries", MAX_GIT_DIRECTORY_ENTRIES));
  }
  std::vector<std::string> names;
  for (std::string_view original :
       {COMMONDIR, CONFIG_WORKTREE, std::string_view("config"), std::string_view("hooks")}) {
    const std::size_t first = names.size();
    for (const DirectoryEntry& entry : *entries) {
      if (!is_set_aside_name_of(entry.name, original)) continue;
      struct stat status {};
      if (fstatat(directory_fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) names.push_back(entry.name);
    }
    std::sort(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
  }
  return names;
}

/// Mounts the protected names of `directory` read-only at each of `containers`, refuses the
/// redirecting files nothing explains, and records in `watched` those it does not have.
std::expected<void, GitProtectionError> protect_names(const ProtectedDirectory& directory, int directory_fd,
                                                      const std::vector<std::string>& containers, int common_fd,
                                                      std::vector<GitMount>& mounts,
                                                      GitMetadataWatch::Directory& watched) {
  auto mount_read_only = [&](std::string_view name) {
    for (const std::string& container : containers) {
      mounts.push_back(GitMount{directory.path / std::string(name), container_child(container, name), MountMode::ro,
                                std::string(METADATA_SOURCE)});
    }
  };
  auto commondir = look_at(directory_fd, directory.path, COMMONDIR, Expected::file, false);
  if (!commondir) return std::unexpected(commondir.error());
  // A worktree's git directory that lost its "commondir" is a repository of its own to git.
  const bool repository = directory.role == Role::repository || !*commondir;
  if (repository) {
    if (*commondir) {
      return planted(directory.path / std::string(COMMONDIR), std::string(COMMONDIR_IN_REPOSITORY));
    }
    watched.absent.emplace_back(COMMONDIR);
    // Git runs the hooks and reads the configuration (core.hooksPath, core.fsmonitor,
    // filters, aliases, include.path, ...) of the repository's own directory only.
    for (auto [name, expected] : {std::pair{std::string_view("hooks"), Expected::directory},
                                  std::pair{std::string_view("config"), Expected::file}}) {
      auto present = look_at(directory_fd, directory.path, name, expected, true);
      if (!present) return std::unexpected(present.error());
      mount_read_only(name);
    }
    // What kiv set aside in an earlier run stays aside: a mount point cannot be renamed.
    auto aside = set_aside_names(directory_fd, directory.path);
    if (!aside) return std::unexpected(aside.error());
    for (const std::string& name : *aside) mount_read_only(name);
  } else {
    if (auto checked = check_commondir(directory, directory_fd); !checked) return checked;
    mount_read_only(COMMONDIR);
  }
  // Git reads a worktree's "gitdir" from its place below "worktrees" whatever else is there.
  if (directory.role == Role::worktree) {
    auto gitdir = look_at(directory_fd, directory.path, GITDIR, Expected::file, false);
    if (!gitdir) return std::unexpected(gitdir.error());
    if (*gitdir) {
      mount_read_only(GITDIR);
    } else {
      watched.absent.emplace_back(GITDIR);
    }
  }
  auto worktree_config = look_at(directory_fd, directory.path, CONFIG_WORKTREE, Expected::file, false);
  if (!worktree_config) return std::unexpected(worktree_config.error());
  if (!*worktree_config) {
    watched.absent.emplace_back(CONFIG_WORKTREE);
    return {};
  }
  const fs::path& common = repository ? directory.path : directory.common;
  if (!worktree_config_enabled(common, repository ? directory_fd : common_fd)) {
    return planted(directory.path / std::string(CONFIG_WORKTREE),
                   fmt::format("adds configuration that git reads only where the repository enables it, and {} "
                               "does not set extensions.worktreeConfig",
                               escaped_path(common / "config")));
  }
  mount_read_only(CONFIG_WORKTREE);
  return {};
}

/// Makes "modules" of the repository `directory` read-only where the sandbox sees it (an
/// empty one created first), so that no submodule git directory can appear there during the
/// run; the submodules already there get mount points of their own on top.
std::expected<void, GitProtectionError> protect_modules(const ProtectedDirectory& directory, int directory_fd,
                                                        const std::vector<std::string>& containers,
                                                        const std::vector<GitMount>& areas, std::vector<GitMount>& pins,
                                                        bool create) {
  auto present = look_at(directory_fd, directory.path, MODULES, Expected::directory, create);
  if (!present) return std::unexpected(present.error());
  for (const std::string& container : containers) {
    const std::string at = container_child(container, MODULES);
    if (mounted_at(pins, areas, at)) continue;
    pins.push_back(GitMount{directory.path / std::string(MODULES), at, MountMode::ro, std::string(METADATA_SOURCE)});
  }
  return {};
}

/// The directories between a read-only "modules" and the submodule git directories below it
/// (the leading parts of names holding "/") are mount points too: read-only, so no git
/// directory can be made beside those protected there.
void close_module_namespaces(const std::vector<fs::path>& protected_paths, std::vector<GitMount>& pins) {
  for (GitMount& pin : pins) {
    if (pin.mode != MountMode::rw || pin.source != PIN_SOURCE) continue;
    if (std::find(protected_paths.begin(), protected_paths.end(), pin.host) != protected_paths.end()) continue;
    const fs::path* holder = nullptr;
    for (const fs::path& path : protected_paths) {
      if (path_within(pin.host, path) && (holder == nullptr || path_within(path, *holder))) holder = &path;
    }
    if (holder != nullptr && path_within(pin.host, *holder / std::string(MODULES))) pin.mode = MountMode::ro;
  }
}

/// The descriptor held for the protected directory at `path`, -1 when there is none.
int held_descriptor(const GitMetadataWatch& watch, const fs::path& path) {
  for (const GitMetadataWatch::Directory& directory : watch.directories) {
    if (directory.path == path) return directory.fd.get();
  }
  return -1;
}

/// Whether the deepest of `mounts` that holds `container` is read-only.
bool covered_read_only(const std::vector<GitMount>& mounts, const std::string& container) {
  const GitMount* deepest = nullptr;
  for (const GitMount& mount : mounts) {
    if (!path_within(container, mount.container)) continue;
    if (deepest == nullptr || path_within(mount.container, deepest->container)) deepest = &mount;
  }
  return deepest != nullptr && deepest->mode == MountMode::ro;
}

/// Mounts `target` read-only wherever one of the read-write `writable` mounts shows it, the
/// directories on the way pinned (`pins`), unless a read-only mount of `mounts` or
/// `read_only` covers it already.
std::expected<void, GitProtectionError> protect_target(const GitConfigTarget& target,
                                                       const std::vector<GitMount>& writable,
                                                       const std::vector<GitMount>& mounts, std::vector<GitMount>& pins,
                                                       std::vector<GitMount>& read_only) {
  const Expected expected = target.kind == GitConfigTarget::Kind::hooks ? Expected::directory : Expected::file;
  for (const GitMount& area : writable) {
    if (same_path(area.host, target.path)) {
      return unprotected(target.path,
                         "git's configuration names it for hooks or configuration, and kiv cannot make "
                         "it read-only without making a whole writable mount read-only");
    }
  }
  for (const GitMount& area : writable) {
    if (!path_within(target.path, area.host)) continue;
    const std::string container = (fs::path(area.container) / target.path.lexically_relative(area.host)).native();
    if (covered_read_only(mounts, container) || covered_read_only(read_only, container)) continue;
    std::string parent_container;
    auto parent = open_pinned(area, target.path.parent_path(), mounts, pins, parent_container, true);
    if (!parent) return std::unexpected(parent.error());
    const std::string name = target.path.filename().native();
    auto present = look_at(parent->get(), target.path.parent_path(), name, expected, true);
    if (!present) return std::unexpected(present.error());
    read_only.push_back(
        GitMount{target.path, container_child(parent_container, name), MountMode::ro, std::string(METADATA_SOURCE)});
  }
  return {};
}

}  // namespace

std::expected<GitMetadataMounts, GitProtectionError> protect_git_metadata(const GitRepositoryFacts& git,
                                                                          const std::vector<GitMount>& areas,
                                                                          CanonicalPaths& paths,
                                                                          const std::vector<fs::path>& found,
                                                                          const std::vector<fs::path>& found_files,
                                                                          std::size_t pinned, bool measure) {
  GitMetadataMounts result;
  auto watch = std::make_shared<GitMetadataWatch>();
  if (areas.empty()) {
    result.watch = std::move(watch);
    return result;
  }
  const GitMount& workspace = areas.front();

  if (git.inside_work_tree) {
    if (auto protected_file = protect_dot_git(git, workspace, result.mounts, paths); !protected_file) {
      return std::unexpected(protected_file.error());
    }
  }
  auto directories = directories_to_protect(git, areas, found, paths);
  if (!directories) return std::unexpected(directories.error());
  if (!measure && found_files.size() > MAX_PROTECTED_GIT_FILES) {
    return unprotected(workspace.host,
                       fmt::format("it holds more than {} \".git\" files, more than kiv gives mounts of their own, "
                                   "and kiv cannot protect what it does not mount",
                                   MAX_PROTECTED_GIT_FILES));
  }
  const auto top_level = git.top_level ? paths.resolve(*git.top_level) : Result<fs::path>(os_failure(ENOENT));
  std::vector<GitMount> read_only;
  // What each mount made so far is there for, kept beside the mounts.
  std::vector<MountCharge> pin_charges(result.mounts.size());
  std::vector<MountCharge> read_only_charges;
  auto charge = [&](std::size_t owner) {
    pin_charges.resize(result.mounts.size(), MountCharge{owner, owner != MountCharge::OWN});
    read_only_charges.resize(read_only.size(), MountCharge{owner, false});
  };
  std::vector<fs::path> protected_paths;
  for (const ProtectedDirectory& directory : *directories) {
    GitMetadataWatch::Directory watched{UniqueFd(), directory.path, {}};
    std::vector<std::string> containers;
    const std::size_t owner = directory.found ? directory.found_index : MountCharge::OWN;
    const bool lean = directory.found && directory.found_index >= pinned;
    for (const GitMount* area : areas_showing(directory.path, areas)) {
      std::string container;
      auto opened = open_pinned(*area, directory.path, areas, result.mounts, container, false, !lean);
      if (!opened) return std::unexpected(opened.error());
      if (std::find(containers.begin(), containers.end(), container) == containers.end()) {
        containers.push_back(container);
      }
      if (!watched.fd) watched.fd = std::move(*opened);
    }
    // A git directory the sandbox does not see needs no protection from it.
    if (!watched.fd) continue;
    if (lean && directory.path == found[directory.found_index]) result.partly_protected.push_back(directory.path);
    const bool first = &directory == &directories->front();
    if (first && !directory.found) watch->common = directory.path;
    protected_paths.push_back(directory.path);
    if (directory.role == Role::repository) {
      if (!lean) {
        // Only what both kinds of mounts make is made before the kind is chosen.
        const bool create = !(measure && directory.found);
        auto modules = protect_modules(directory, watched.fd.get(), containers, areas, result.mounts, create);
        if (!modules) return std::unexpected(modules.error());
      }
      ProtectedRepository repository{directory.path, {}};
      if (directory.path.filename() == ".git") repository.work_trees.push_back(directory.path.parent_path());
      if (first && !directory.found && top_level &&
          std::find(repository.work_trees.begin(), repository.work_trees.end(), *top_level) ==
              repository.work_trees.end()) {
        repository.work_trees.push_back(*top_level);
      }
      result.repositories.push_back(std::move(repository));
    }
    const int common_fd = held_descriptor(*watch, directory.common);
    if (auto protected_names = protect_names(directory, watched.fd.get(), containers, common_fd, read_only, watched);
        !protected_names) {
      return std::unexpected(protected_names.error());
    }
    charge(owner);
    watch->directories.push_back(std::move(watched));
    result.directory_owners.push_back(owner);
  }
  if (!measure && watch->directories.size() > MAX_PROTECTED_DIRECTORIES) {
    return unprotected(workspace.host,
                       fmt::format("it holds more than {} git directories, more than kiv gives mounts of their own, "
                                   "and kiv cannot protect what it does not mount",
                                   MAX_PROTECTED_DIRECTORIES));
  }
  close_module_namespaces(protected_paths, result.mounts);
  for (std::size_t at = 0; at < found_files.size(); ++at) {
    const std::size_t owner = found.size() + at;
    if (auto file = protect_git_file(found_files[at], areas, result.mounts, read_only, owner >= pinned,
                                     result.partly_protected);
        !file) {
      return std::unexpected(file.error());
    }
    charge(owner);
  }
  // Mount points first, then what is mounted on them.
  result.mounts.insert(result.mounts.end(), std::make_move_iterator(read_only.begin()),
                       std::make_move_iterator(read_only.end()));
  result.charges = std::move(pin_charges);
  result.charges.insert(result.charges.end(), read_only_charges.begin(), read_only_charges.end());
  result.watch = std::move(watch);
  return result;
}

std::expected<std::vector<GitMount>, GitProtectionError> protect_git_config_targets(const GitMetadataMounts& protection,
                                                                                    const std::vector<GitMount>& mounts,
                                                                                    const std::optional<fs::path>& home,
                                                                                    CanonicalPaths& paths,
                                                                                    bool host_configuration,
                                                                                    HostGitPathSettings* host_settings) {
  GitConfigTargetInputs inputs;
  inputs.home = home;
  inputs.host_configuration = host_configuration;
  inputs.host_settings = host_settings;
  std::vector<GitMount> writable;
  for (const GitMount& mount : mounts) {
    if (mount.mode != MountMode::rw) continue;
    GitMount resolved = mount;
    resolved.host = paths.resolve_or_self(mount.host);
    inputs.writable.push_back(resolved.host);
    writable.push_back(std::move(resolved));
  }
  if (writable.empty()) return std::vector<GitMount>{};
  for (const ProtectedRepository& repository : protection.repositories) {
    const int directory_fd = protection.watch ? held_descriptor(*protection.watch, repository.directory) : -1;
    if (directory_fd < 0) continue;
    // Read through the descriptor held: the path may lead elsewhere by now.
    auto text = read_regular_file_at(directory_fd, "config", MAX_CONFIG_BYTES);
    if (!text) continue;
    inputs.repositories.push_back({repository.directory, std::move(*text), repository.work_trees});
  }
  auto targets = git_config_targets(inputs);
  if (!targets) return std::unexpected(targets.error());
  std::vector<GitMount> pins;
  std::vector<GitMount> read_only;
  for (const GitConfigTarget& target : *targets) {
    if (auto done = protect_target(target, writable, mounts, pins, read_only); !done) {
      return std::unexpected(done.error());
    }
  }
  pins.insert(pins.end(), std::make_move_iterator(read_only.begin()), std::make_move_iterator(read_only.end()));
  return pins;
}

std::string partly_protected_warning(const std::vector<fs::path>& partly) {
  std::vector<std::string> shown;
  for (const fs::path& path : partly) shown.push_back(escaped_path(path));
  return fmt::format(
      "the workspace holds more git repositories than the container runtime can pass mounts for to give each one of "
      "its own; in these {} only the hooks and configuration are read-only, and the sandbox can rename them away and "
      "build others in their place, which git on this computer runs until the run ends (kiv then sets those aside "
      "and puts yours back): {}",
      partly.size(), fmt::join(shown, ", "));
}

Result<bool> GitMetadataWatch::remove_planted(const Directory& directory, const std::string& name) {
  struct stat status {};
  if (fstatat(directory.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_failure(errno);
  }
  if (S_ISDIR(status.st_mode)) {
    if (auto removed = remove_tree_at(directory.fd.get(), name.c_str()); !removed) {
      return std::unexpected(removed.error());
    }
    return true;
  }
  if (unlinkat(directory.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return os_failure(errno);
  return true;
}

std::string planted_redirect_warning(const fs::path& path, const Error* failure, bool stopped) {
  constexpr std::string_view why = "which would make git take its hooks or configuration from elsewhere";
  const std::string shown = escaped_path(path);
  if (failure != nullptr) {
    return fmt::format("the sandbox created {}, {}; remove it before you use git there ({}){}", shown, why,
                       failure->display(), stopped ? "; kiv stopped the sandbox" : "");
  }
  return fmt::format("the sandbox created {}, {}; kiv removed it{}", shown, why,
                     stopped ? " and stopped the sandbox" : "");
}

Warnings GitMetadataWatch::after_run() const {
  Warnings warnings;
  for (const Directory& directory : directories) {
    for (const std::string& name : directory.absent) {
      auto removed = remove_planted(directory, name);
      if (removed && !*removed) continue;
      warnings.warning(planted_redirect_warning(directory.path / name, removed ? nullptr : &removed.error(), false));
    }
  }
  return warnings;
}

}  // namespace kiv
