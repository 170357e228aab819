#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "git_protection/git_directory_census.h"
#include "util/ready_threads.h"

// The census's walk of the workspace, and how it records a ".git" and what a git directory
// keeps; git_directory_census.cpp drives it.

namespace kiv {

/// Records the ".git" in the open directory `parent_fd` at `relative` below the workspace.
void add_dot_git(GitCensus& census, int parent_fd, const std::filesystem::path& relative);

/// Adds the git directories kept inside the open git directory `directory_fd`, found at
/// `relative` below `root`, and the state of each of them and of itself.
void add_git_directory_contents(GitCensus& census, GitCensusEntry::Root root, int directory_fd,
                                const std::filesystem::path& relative);

/// How many threads share the looks at the status of `directories` directories.
std::size_t status_threads(std::size_t directories);

/// What a walk of the workspace tells besides what it added to the census.
struct WorkspaceWalkOutcome {
  bool listed_any = false;      ///< some directory was listed rather than taken from `earlier`
  bool left_unchanged = false;  ///< every directory was `earlier`'s, unchanged, and left there
};

/// Walks the workspace open as `workspace_fd` breadth first within `bounds`, adding to
/// `census` each directory walked, each ".git" and what a ".git" directory keeps. A directory
/// that `earlier` (of the same workspace) listed and that is unchanged since is taken from it:
/// moved out of `movable` when that is `earlier`'s directories, copied otherwise; their
/// statuses are looked at on `ready` when given. With `leave_unchanged`, directories all
/// `earlier`'s and unchanged are left there rather than copied (`left_unchanged`). Cut short,
/// and the census marked so, as soon as `stop` is requested.
WorkspaceWalkOutcome walk_workspace(GitCensus& census, int workspace_fd, const GitCensusBounds& bounds,
                                    const GitCensus* earlier, std::vector<GitCensusDirectory>* movable,
                                    const std::stop_token& stop, ReadyThreads* ready, bool leave_unchanged);

}  // namespace kiv
