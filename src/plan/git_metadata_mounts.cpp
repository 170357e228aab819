#include "plan/git_metadata_mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/error.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<PlanError>;

constexpr std::string_view PIN_SOURCE = "git directory";
constexpr std::string_view METADATA_SOURCE = "git metadata";

// Files in a git directory that make git take its configuration and hooks from elsewhere:
// "commondir" names the common directory; "config.worktree" adds configuration where the
// repository enables it. Git keeps them only in a linked worktree's own directory, or writes
// them on request.
constexpr std::array<std::string_view, 2> REDIRECTING_FILES = {"commondir", "config.worktree"};

enum class Expected { directory, file };

Failure unprotected(const fs::path& path, std::string problem) {
  return Failure(PlanError{PlanError::GitMetadataUnprotected{path, std::move(problem)}});
}

Failure unprotected(const fs::path& path, int error_number) {
  if (error_number == ELOOP) return unprotected(path, "it is a symbolic link");
  if (error_number == ENOTDIR) return unprotected(path, "it is not a directory");
  return unprotected(path, os_error_text(error_number));
}

/// Whether what `status` describes is what the protected name must be; the failure otherwise.
std::expected<void, PlanError> check_kind(const fs::path& path, const struct stat& status, Expected expected) {
  if (S_ISLNK(status.st_mode)) return unprotected(path, ELOOP);
  if (expected == Expected::directory && !S_ISDIR(status.st_mode)) return unprotected(path, ENOTDIR);
  if (expected == Expected::file && !S_ISREG(status.st_mode)) return unprotected(path, "it is not a regular file");
  return {};
}

std::string container_child(const std::string& container, std::string_view name) {
  if (container.ends_with('/')) return container + std::string(name);
  return container + "/" + std::string(name);
}

/// Whether `mounts` or `areas` already have a mount at `container`.
bool mounted_at(const std::vector<PlanMount>& mounts, const std::vector<PlanMount>& areas,
                const std::string& container) {
  auto at = [&container](const PlanMount& mount) { return mount.container == container; };
  return std::any_of(mounts.begin(), mounts.end(), at) || std::any_of(areas.begin(), areas.end(), at);
}

/// Opens `directory`, which lies inside `area`'s host path, from the area down one component
/// at a time without following a link. Each directory below the area becomes a mount point of
/// its own (`pins`), so that the sandbox cannot rename it away; `container` is where the
/// sandbox sees `directory`.
std::expected<UniqueFd, PlanError> open_pinned(const PlanMount& area, const fs::path& directory,
                                               const std::vector<PlanMount>& areas, std::vector<PlanMount>& pins,
                                               std::string& container) {
  UniqueFd current(open(area.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return unprotected(area.host, errno);
  fs::path host = area.host;
  container = area.container;
  for (const fs::path& component : directory.lexically_relative(area.host)) {
    if (component.empty() || component == ".") continue;
    host /= component;
    container = container_child(container, component.native());
    auto next = open_directory_at(current.get(), component.c_str());
    if (!next) return unprotected(host, next.error().os_code);
    current = std::move(*next);
    if (!mounted_at(pins, areas, container)) {
      pins.push_back(PlanMount{host, container, MountMode::rw, std::string(PIN_SOURCE)});
    }
  }
  return current;
}

/// Looks at `name` in the open `directory` without following a link and checks its kind; a
/// missing one is created when `create` says so (an empty directory, an empty file), never
/// through a link. Whether it is there now.
std::expected<bool, PlanError> look_at(int directory_fd, const fs::path& directory, std::string_view name,
                                       Expected expected, bool create) {
  const std::string entry(name);
  const fs::path path = directory / entry;
  struct stat status {};
  if (fstatat(directory_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unprotected(path, errno);
    if (!create) return false;
    if (expected == Expected::directory) {
      if (mkdirat(directory_fd, entry.c_str(), 0777) != 0 && errno != EEXIST) {
        return Failure(create_dir_error(path, errno));
      }
    } else {
      UniqueFd file(openat(directory_fd, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file && errno != EEXIST) return Failure(create_dir_error(path, errno));
    }
    if (fstatat(directory_fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return unprotected(path, errno);
  }
  if (auto checked = check_kind(path, status, expected); !checked) return std::unexpected(checked.error());
  return true;
}

/// The ".git" of the work tree when the workspace is its top level: a file (a linked
/// worktree's or a submodule's) is mounted read-only where it is, so it cannot be pointed at
/// another git directory; a directory is the git directory itself, pinned with it.
std::expected<void, PlanError> protect_dot_git(const GitRepositoryFacts& git, const PlanMount& workspace,
                                               std::vector<PlanMount>& mounts, CanonicalPaths& paths) {
  if (!git.top_level) return {};
  auto top_level = paths.resolve(*git.top_level);
  if (!top_level || !same_path(*top_level, workspace.host)) return {};
  const fs::path dot_git = workspace.host / ".git";
  struct stat status {};
  if (lstat(dot_git.c_str(), &status) != 0) return {};
  if (S_ISLNK(status.st_mode)) return unprotected(dot_git, ELOOP);
  if (S_ISREG(status.st_mode)) {
    mounts.push_back(
        PlanMount{dot_git, container_child(workspace.container, ".git"), MountMode::ro, std::string(METADATA_SOURCE)});
  }
  return {};
}

/// A git directory git uses for the workspace, and whether it is the common one (whose hooks
/// and configuration git runs).
struct UsedGitDirectory {
  fs::path path;
  bool common = false;
};

std::vector<UsedGitDirectory> used_git_directories(const GitRepositoryFacts& git, CanonicalPaths& paths) {
  if (!git.inside_work_tree || !git.git_dir) return {};
  auto own = paths.resolve(*git.git_dir);
  auto common = paths.resolve(git.common_dir.value_or(*git.git_dir));
  if (!own || !common) return {};
  std::vector<UsedGitDirectory> used = {{*common, true}};
  if (*own != *common) used.push_back({*own, false});
  return used;
}

/// Mounts the protected names of `used` read-only at each of `containers` and records in
/// `watched` the redirecting files it does not have.
std::expected<void, PlanError> protect_names(const UsedGitDirectory& used, int directory_fd,
                                             const std::vector<std::string>& containers, std::vector<PlanMount>& mounts,
                                             GitMetadataWatch::Directory& watched) {
  auto mount_read_only = [&](std::string_view name) {
    for (const std::string& container : containers) {
      mounts.push_back(PlanMount{used.path / std::string(name), container_child(container, name), MountMode::ro,
                                 std::string(METADATA_SOURCE)});
    }
  };
  if (used.common) {
    // Git runs the hooks and reads the configuration (core.hooksPath, core.fsmonitor,
    // filters, aliases, include.path, ...) of the common directory only.
    for (auto [name, expected] : {std::pair{std::string_view("hooks"), Expected::directory},
                                  std::pair{std::string_view("config"), Expected::file}}) {
      auto present = look_at(directory_fd, used.path, name, expected, true);
      if (!present) return std::unexpected(present.error());
      mount_read_only(name);
    }
  }
  for (std::string_view name : REDIRECTING_FILES) {
    auto present = look_at(directory_fd, used.path, name, Expected::file, false);
    if (!present) return std::unexpected(present.error());
    if (*present) {
      mount_read_only(name);
    } else {
      watched.absent.emplace_back(name);
    }
  }
  return {};
}

}  // namespace

std::expected<GitMetadataMounts, PlanError> protect_git_metadata(const GitRepositoryFacts& git,
                                                                 const std::vector<PlanMount>& areas,
                                                                 CanonicalPaths& paths) {
  GitMetadataMounts result;
  auto watch = std::make_shared<GitMetadataWatch>();
  if (areas.empty()) {
    result.watch = std::move(watch);
    return result;
  }
  const PlanMount& workspace = areas.front();
  watch->workspace = workspace.host;
  struct stat status {};
  watch->workspace_had_git = lstat((workspace.host / ".git").c_str(), &status) == 0 || errno != ENOENT;

  if (git.inside_work_tree) {
    if (auto protected_file = protect_dot_git(git, workspace, result.mounts, paths); !protected_file) {
      return std::unexpected(protected_file.error());
    }
  }
  std::vector<PlanMount> read_only;
  for (const UsedGitDirectory& used : used_git_directories(git, paths)) {
    GitMetadataWatch::Directory watched{UniqueFd(), used.path, {}};
    std::vector<std::string> containers;
    for (const PlanMount& area : areas) {
      if (area.mode != MountMode::rw || !path_within(used.path, area.host)) continue;
      std::string container;
      auto opened = open_pinned(area, used.path, areas, result.mounts, container);
      if (!opened) return std::unexpected(opened.error());
      if (std::find(containers.begin(), containers.end(), container) == containers.end()) {
        containers.push_back(container);
      }
      if (!watched.fd) watched.fd = std::move(*opened);
    }
    // A git directory the sandbox does not see needs no protection from it.
    if (!watched.fd) continue;
    if (auto protected_names = protect_names(used, watched.fd.get(), containers, read_only, watched);
        !protected_names) {
      return std::unexpected(protected_names.error());
    }
    watch->directories.push_back(std::move(watched));
  }
  // Mount points first, then what is mounted on them.
  result.mounts.insert(result.mounts.end(), std::make_move_iterator(read_only.begin()),
                       std::make_move_iterator(read_only.end()));
  result.watch = std::move(watch);
  return result;
}

Warnings GitMetadataWatch::after_run() const {
  Warnings warnings;
  struct stat status {};
  const fs::path dot_git = workspace / ".git";
  if (!workspace_had_git && lstat(dot_git.c_str(), &status) == 0) {
    warnings.warning(fmt::format(
        "the sandbox created a git repository at {}; its hooks and configuration run when you use git there",
        escaped_path(dot_git)));
  }
  for (const Directory& directory : directories) {
    for (const std::string& name : directory.absent) {
      if (fstatat(directory.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string shown = escaped_path(directory.path / name);
      constexpr std::string_view why = "which would make git take its hooks or configuration from elsewhere";
      if (unlinkat(directory.fd.get(), name.c_str(), 0) == 0) {
        warnings.warning(fmt::format("the sandbox created {}, {}; kiv removed it", shown, why));
      } else {
        warnings.warning(fmt::format("the sandbox created {}, {}; remove it before you use git there ({})", shown, why,
                                     os_error_text(errno)));
      }
    }
  }
  return warnings;
}

}  // namespace kiv
