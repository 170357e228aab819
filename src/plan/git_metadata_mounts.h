#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "git/repository.h"
#include "plan/build_error.h"
#include "plan/build_mounts.h"
#include "util/unique_fd.h"
#include "util/warnings.h"

namespace kiv {

/// What a run found of the workspace's git metadata before the sandbox started, held until
/// the run has ended so the host can see what the sandbox did there.
struct GitMetadataWatch {
  /// A protected git directory, held open, and the redirecting files it did not have.
  struct Directory {
    UniqueFd fd;
    std::filesystem::path path;
    std::vector<std::string> absent;
  };

  std::filesystem::path workspace;  ///< canonical
  bool workspace_had_git = true;    ///< whether anything stood at "<workspace>/.git"
  std::vector<Directory> directories;

  /// Looks again after the run and hands back what the user must hear:
  /// - "the sandbox created a git repository at <workspace>/.git; its hooks and configuration
  ///   run when you use git there", where the workspace had no ".git" at the start;
  /// - a "commondir" or "config.worktree" that appeared in a protected git directory, which
  ///   would make git take its hooks or configuration from elsewhere: removed (never through a
  ///   link), or named when it cannot be.
  /// Changes nothing else.
  Warnings after_run() const;
};

/// The mounts that keep the sandbox from changing what the host's git runs, and the watch
/// that checks after the run.
struct GitMetadataMounts {
  std::vector<PlanMount> mounts;
  std::shared_ptr<const GitMetadataWatch> watch;
};

/// Protects the git metadata of the repository `git` describes wherever the sandbox sees it
/// read-write through `areas`: the workspace mount first, then the git directory mounts. For
/// the common git directory, "hooks" and "config" are mounted read-only (a missing one is
/// created first, by us: an empty directory, an empty file); in every git directory git uses,
/// an existing "commondir" and "config.worktree" are too. A ".git" file in the workspace (a
/// linked worktree's or a submodule's) is mounted read-only. Every directory from the area
/// down to a protected git directory, that directory included, becomes a mount point of its
/// own, so none can be renamed away and rebuilt. The walk never follows a link: a link or an
/// unexpected kind of file on the way or at a protected name fails with
/// `GitMetadataUnprotected`, so podman never mounts something the sandbox chose. Outside a work
/// tree nothing is mounted and the watch only remembers whether the workspace had a ".git".
/// The git directories are made canonical through `paths`.
std::expected<GitMetadataMounts, PlanError> protect_git_metadata(const GitRepositoryFacts& git,
                                                                 const std::vector<PlanMount>& areas,
                                                                 CanonicalPaths& paths);

}  // namespace kiv
