#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/repository.h"
#include "git_protection/git_config_targets.h"
#include "git_protection/protection_types.h"
#include "util/error.h"
#include "util/unique_fd.h"
#include "util/warnings.h"

namespace kiv {

/// The git directories of the workspace that a run protects from the sandbox, held open
/// until the run has ended so the host can watch them and look at them again.
struct GitMetadataWatch {
  /// A protected git directory, held open, and the redirecting files it did not have.
  struct Directory {
    UniqueFd fd;
    std::filesystem::path path;
    std::vector<std::string> absent;
  };

  /// The common git directory of the workspace's repository when the sandbox sees it; the
  /// git directories kept inside it are among `directories`.
  std::optional<std::filesystem::path> common;
  std::vector<Directory> directories;

  /// Removes `name` from `directory` (never through a link; a directory with everything in
  /// it): true when it was there, false when it is not; the failure's reason when it stays.
  static Result<bool> remove_planted(const Directory& directory, const std::string& name);

  /// Looks again after the run: a redirecting file that appeared in a protected git
  /// directory and is still there is removed (`remove_planted`), or named when it cannot be.
  /// Changes nothing else; returns what the user must hear.
  Warnings after_run() const;
};

/// The warning about the redirecting file `path` the sandbox created: removed (and the
/// sandbox stopped, when `stopped`), or, with `failure`, left because it could not be.
std::string planted_redirect_warning(const std::filesystem::path& path, const Error* failure, bool stopped);

/// A protected repository whose configuration may name hooks and configuration files, and
/// where git runs its hooks (its work trees as kiv knows them).
struct ProtectedRepository {
  std::filesystem::path directory;
  std::vector<std::filesystem::path> work_trees;
};

/// What a mount that protects git metadata is there for, for the plan to weigh how many of
/// the git directories found get mount points of their own.
struct MountCharge {
  static constexpr std::size_t OWN = static_cast<std::size_t>(-1);
  /// Which of the git directories found and then of the ".git" files found it protects (the
  /// directory itself, or a git directory it keeps); `OWN` for the repository the workspace
  /// belongs to.
  std::size_t owner = OWN;
  /// It is there only because that one gets mount points of its own.
  bool pinned_only = false;

  bool operator==(const MountCharge&) const = default;
};

/// The mounts that keep the sandbox from changing what the host's git runs, and the watch
/// for the run.
struct GitMetadataMounts {
  std::vector<GitMount> mounts;
  std::shared_ptr<GitMetadataWatch> watch;
  std::vector<ProtectedRepository> repositories;
  /// The git directories and ".git" files found in the workspace that got no mount points of
  /// their own (past `pinned`): only what the host's git runs there is read-only, and the
  /// sandbox can rename them away.
  std::vector<std::filesystem::path> partly_protected;
  /// What each of `mounts` is there for, in their order.
  std::vector<MountCharge> charges;
  /// The owner (`MountCharge::owner`) of each directory `watch` holds, in their order.
  std::vector<std::size_t> directory_owners;
};

/// The warning, said before the container starts, that names the git directories and ".git"
/// files of `partly` (`GitMetadataMounts::partly_protected`) and what that leaves the sandbox.
std::string partly_protected_warning(const std::vector<std::filesystem::path>& partly);

/// The most git directories a run protects, and ".git" files it holds: each costs the
/// container a few mounts. A submodule or a nested worktree has a ".git" file beside its git
/// directory: the bound is that of the git directories.
inline constexpr std::size_t MAX_PROTECTED_DIRECTORIES = 512;
inline constexpr std::size_t MAX_PROTECTED_GIT_FILES = 512;

/// All of what the walk of the workspace found gets mount points of its own.
inline constexpr std::size_t ALL_PINNED = static_cast<std::size_t>(-1);

/// Protects the git metadata of the repository `git` describes wherever the sandbox sees it
/// read-write through `areas`: the workspace mount first, then the git directory mounts.
/// The protected git directories are the common one, each git directory in `found` (those the
/// census of the workspace found, by what they are: nested clones, work-tree submodules, bare
/// repositories, separate git directories; one that has a "commondir" is a linked worktree's,
/// protected as one with the repository it names), the repositories of the submodules kept
/// inside each (below "modules", nested ones too) and the git directories of linked worktrees
/// (below "worktrees" of each, the workspace's own among them); more than
/// `MAX_PROTECTED_DIRECTORIES` the sandbox sees fail with `Unprotected`:
/// - in a repository, "hooks" and "config" are mounted read-only (a missing one is created
///   first, by us: an empty directory, an empty file), and so are "modules" (created empty
///   when missing; the directories on the way to the submodules there too) and whatever of
///   "config", "config.worktree", "hooks" and "commondir" kiv set aside earlier
///   (`is_set_aside_name_of`: numbered or not; more than 4096 entries in the git directory fail
///   with `Unprotected`); a "commondir" there, which only a worktree's git directory has,
///   fails with `RedirectPlanted`;
/// - in a worktree's git directory, "commondir" must name its common directory (else
///   `RedirectPlanted`) and is mounted read-only;
/// - a "config.worktree" is mounted read-only where the common directory's "config" enables
///   extensions.worktreeConfig (read through the descriptor held, bounded, never through a
///   link, and asked of git); elsewhere it fails with `RedirectPlanted`;
/// - in a linked worktree's git directory (below "worktrees"), "gitdir", which names the work
///   tree, is mounted read-only; a missing one is watched for as a redirecting file (`absent`).
/// The workspace's own ".git" file and each of `found_files` (the ".git" files the walk of the
/// workspace found: submodules', nested worktrees') are mounted read-only where the sandbox sees
/// them, the directories on the way made mount points, so that none can be written over in
/// place, renamed or removed; more than `MAX_PROTECTED_GIT_FILES` fail with `Unprotected`, as
/// does one that is a link
/// or not a regular file by now (one gone since is left). A ".git" link cannot be held so: a
/// link is never a mount point. Every directory from the area down to a protected git
/// directory, that directory included, becomes a mount point of its own, so none can be
/// renamed away and rebuilt. The walk never follows a link: a link or an unexpected kind of
/// file on the way, at a protected name or where a git directory could be, or more git
/// directories than the walk's bounds, fails with `Unprotected`, so podman never mounts
/// something the sandbox chose.
/// Outside a work tree only the ".git" directory of the first area and what `found` and
/// `found_files` name are protected. The git directories are made canonical through `paths`. Only the first `pinned` of `found` and then of `found_files` (in that order) get
/// mount points of their own; the rest, and what they hold, only a read-only "hooks" and
/// "config" (no "modules" is made in them) and, for a ".git" file, the file itself
/// (`GitMetadataMounts::partly_protected` names them): the gitlink watch sets aside at once a
/// ".git" rebuilt at a gitlink place, and the look after the run one rebuilt anywhere else, and
/// puts back what was renamed away. With `measure`, the mounts are only to be counted: no
/// "modules" is made in the git directories of `found`, and no bound on their number is
/// checked.
std::expected<GitMetadataMounts, GitProtectionError> protect_git_metadata(
    const GitRepositoryFacts& git, const std::vector<GitMount>& areas, CanonicalPaths& paths,
    const std::vector<std::filesystem::path>& found = {}, const std::vector<std::filesystem::path>& found_files = {},
    std::size_t pinned = ALL_PINNED, bool measure = false);

/// The mounts that make read-only the hooks directories and configuration files that the
/// configuration of `protection`'s repositories (read through the descriptors held), the
/// user's global and the system's (when `host_configuration`) name inside a read-write mount
/// of `mounts` (`git_config_targets`), wherever the sandbox sees them: the directories from the
/// mount down to each become mount points of their own, then each is mounted read-only; a
/// missing one is created first (an empty directory for hooks, an empty file otherwise, with
/// the directories on the way). What a read-only mount already covers needs nothing. One that
/// is a read-write mount or holds one, or is neither a directory nor a regular file, fails
/// with `Unprotected`, as does a symbolic link on the way. The global and system settings are
/// taken from `host_settings` when given (asked ahead).
std::expected<std::vector<GitMount>, GitProtectionError> protect_git_config_targets(
    const GitMetadataMounts& protection, const std::vector<GitMount>& mounts,
    const std::optional<std::filesystem::path>& home, CanonicalPaths& paths, bool host_configuration = true,
    HostGitPathSettings* host_settings = nullptr);

}  // namespace kiv
