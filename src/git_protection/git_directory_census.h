#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "git_protection/census_record.h"
#include "util/entry_identity.h"
#include "util/ready_threads.h"

namespace kiv {

/// Where a census looks: the workspace, the common git directory of its repository when
/// that lies outside the workspace, and the top level of the repository's work tree when the
/// workspace lies below it (whose index names gitlinks from there). All are the user's own
/// paths, trusted as given; nothing below the workspace is followed through a link.
struct GitCensusRoots {
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> outside_common;
  std::optional<std::filesystem::path> top_level;

  bool operator==(const GitCensusRoots&) const = default;
};

/// An index git reads that must not stay as it is.
struct GitIndexProblem {
  enum class Kind : char {
    /// It names a gitlink git itself never writes (`refused_gitlink_path`), whose place git
    /// would enter without end.
    refused_gitlink,
    /// Neither kiv nor git can read it, so nobody can tell which repositories git would enter.
    unreadable,
    /// Its gitlinks lead git into more repositories or places than kiv follows.
    too_far,
    /// kiv stopped reading it at a bound: a file larger than it reads there, or a look that
    /// took longer than it allows.
    too_large,
  };
  Kind kind = Kind::unreadable;
  std::filesystem::path git_directory;  ///< where the index lies
  /// `git_directory` below the workspace, when it lies there: reached again without a link.
  std::optional<std::filesystem::path> in_workspace;
  std::filesystem::path work_tree;  ///< where git works with that index, for the user to rebuild it
  /// The gitlink, or why it cannot be read, or how far it leads (counted from the root index,
  /// which `git_directory` then names), or the bound kiv stopped at.
  std::string detail;

  bool operator==(const GitIndexProblem&) const = default;
};

/// How far the gitlinks of the indexes git reads led a census, counted from the root index
/// (the one git reads first).
struct GitlinkCounts {
  std::size_t repositories = 0;  ///< whose index was looked at, the root's included
  std::size_t places = 0;        ///< gitlink places below the workspace, all indexes together

  bool operator==(const GitlinkCounts&) const = default;
};

/// An index a census read through gitlinks: its git directory's identity, and the size of the
/// largest of its files (the index, or a shared index it named) then.
struct GitCensusIndex {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;

  bool operator==(const GitCensusIndex&) const = default;
};

/// One place git may take for a repository of its own.
struct GitCensusEntry {
  enum class Root : char { workspace = 'w', common = 'c' };
  enum class Kind : char {
    /// a ".git" directory, or a git directory kept inside one or inside a walked directory
    /// that is a git directory whatever its name (a bare repository, a separate git directory)
    git_directory = 'd',
    git_file = 'f',       ///< a ".git" file, which names a git directory elsewhere
    link = 'l',           ///< a symbolic link at either place
    other = 'o',          ///< anything else named ".git"
    /// a rebase or sequencer state directory ("rebase-merge", "rebase-apply", "sequencer")
    /// inside a git directory, whose commands git runs on `--continue`
    state = 's',
  };

  Root root = Root::workspace;
  std::filesystem::path relative;  ///< below the root ("" for the outside common directory itself)
  Kind kind = Kind::git_directory;
  EntryIdentity identity;
  /// Where a ".git" file or link leads (`pointer_digest`); empty for anything else.
  std::string digest;

  bool operator==(const GitCensusEntry&) const = default;
};

/// An entry of a walked directory whose name git looks for in a git directory: one of
/// `GIT_DIRECTORY_MARKERS`.
struct GitCensusMarker {
  std::string name;
  ino_t inode = 0;
  FileTime made;
  bool born = false;  ///< `made` is the birth

  bool operator==(const GitCensusMarker&) const = default;
};

/// What the names git looks for make of a walked directory: with a "HEAD" and either
/// "objects" and "refs" or a "commondir", git takes it for a git directory; the rest is what
/// git would read from one.
inline constexpr std::string_view GIT_DIRECTORY_MARKERS[] = {"HEAD",   "objects", "refs",           "commondir",
                                                             "config", "hooks",   "config.worktree"};

/// Whether git would take the directory open as `directory_fd` for a git directory, by the
/// names it holds (`GIT_DIRECTORY_MARKERS`, as `GitCensusDirectory::git_directory`), none of
/// them followed through a link.
bool holds_git_directory_markers(int directory_fd);

/// One directory of the workspace as a census listed it: enough to know, from its change
/// time alone, that a later census need not list it again.
struct GitCensusDirectory {
  std::string relative;  ///< below the workspace, '/'-separated ("" for the workspace itself)
  dev_t device = 0;
  ino_t inode = 0;
  FileTime changed;                         ///< its last change of status
  std::size_t entries = 0;                  ///< how many entries it held
  /// the names of those that are directories, ".git" aside; none when it is a git directory
  /// itself, which is looked into as a ".git" is rather than walked
  std::vector<std::string> subdirectories;
  bool dot_git = false;                     ///< it holds a ".git"
  std::vector<GitCensusMarker> markers;

  /// Whether git would take the directory for a git directory.
  bool git_directory() const;

  bool operator==(const GitCensusDirectory&) const = default;
};

/// The places git may take for a repository, found at one moment.
struct GitCensus {
  GitCensusRoots roots;
  FileTime taken;  ///< on the file system's clock, before anything was looked at
  std::vector<GitCensusEntry> entries;
  /// A bound was reached: some of the workspace was not looked at.
  bool truncated = false;
  bool entries_bound = false;  ///< the bound reached was the number of entries
  bool depth_bound = false;    ///< the bound reached was the depth
  /// The first directories left unlisted because of a bound.
  std::vector<std::filesystem::path> unchecked;
  /// The directories walked, in walk order.
  std::vector<GitCensusDirectory> directories;
  /// The places below the workspace that a gitlink of an index git reads there, or the top
  /// ".gitmodules", names.
  std::vector<std::filesystem::path> linked;
  /// Indexes no run may leave as they are; looked for anew by every census, not recorded.
  std::vector<GitIndexProblem> index_problems;
  /// How far the gitlinks led, and the indexes read on the way: a look after this census
  /// follows as far again and the bounds beyond, and reads each of these indexes within a
  /// bound made of its size (`gitlinks_allowed_after`, `index_bytes_allowed_after`).
  GitlinkCounts gitlinks;
  std::vector<GitCensusIndex> indexes;

  bool operator==(const GitCensus&) const = default;
};

/// How much of the workspace a census walks: the ".git" of the workspace and of the
/// directories at most `max_depth` levels below it, among the first `max_entries` directory
/// entries in breadth-first order. A directory whose change time shows it unchanged since an
/// earlier census costs one look at its status, so the bounds hold a package manager's tree.
/// Places the index's gitlinks and ".gitmodules" name are looked at whatever the bounds.
struct GitCensusBounds {
  std::size_t max_depth = 8;
  std::size_t max_entries = 200000;
};

/// Looks for every ".git" in the workspace within `bounds` (directories, files, links;
/// never descending into one, never through a link), at every place a gitlink of the
/// workspace's index or a path of its ".gitmodules" names, and, in each ".git" directory, in
/// each walked directory git takes for a git directory (`GitCensusDirectory::git_directory`,
/// whatever its name, never descended into either; one set aside, `is_set_aside_name`, is
/// not looked into) and in the outside common directory, for the git directories kept inside
/// (`find_nested_git_directories`) and their rebase and sequencer state. A directory that the
/// last run's census of this workspace (`load_git_census_cache` in the runtime directory)
/// listed and whose change time has not moved since is not listed again. What cannot be
/// opened is left out. A census of what the user has: every gitlink is followed and every
/// index read, whatever their number and size (`add_linked_places` without a census before).
GitCensus take_git_census(const GitCensusRoots& roots, const GitCensusBounds& bounds = {});

/// A census with the text of its record.
struct RecordedGitCensus {
  GitCensus census;
  GitCensusRecord record;  ///< of `census`
  /// The census kept for the next run is this one but for the time it was taken.
  bool matches_cache = false;
  /// The threads that shared its looks at the directories' status, when there were enough
  /// directories for more than one; kept ready for the next census of the workspace
  /// (`take_git_census_since`).
  std::unique_ptr<ReadyThreads> helpers;
};

/// `take_git_census` of the workspace alone, the census kept in `runtime_dir` reused, which
/// needs nothing git says: the common git directory outside it is added later
/// (`add_outside_roots`). Cut short as soon as `stop` is requested.
RecordedGitCensus take_workspace_census(const std::filesystem::path& workspace, const std::filesystem::path& runtime_dir,
                                        std::stop_token stop, const GitCensusBounds& bounds = {});

/// The ".git" files `census` found in its workspace, as absolute paths, for the plan to hold
/// read-only.
std::vector<std::filesystem::path> found_git_files(const GitCensus& census);

/// Whether `a` and `b` found the same places, read the same indexes of the same sizes and
/// listed the same directories (the directories compared only with `directories_too`),
/// whenever each was taken.
bool same_places(const GitCensus& a, const GitCensus& b, bool directories_too = true);

/// Adds what `roots` holds beyond the workspace to a census of `take_workspace_census`, as
/// `take_git_census` finds it: the common git directory outside the workspace, and the top
/// level of the work tree above it, whose index names the places git enters.
void add_outside_roots(GitCensus& census, const GitCensusRoots& roots);

/// `take_git_census`, listing again only the directories `earlier` (of the same workspace) did
/// not list, or listed before they last changed; nothing reused without one. The statuses of
/// the directories `earlier` listed are looked at on `ready` when given. With
/// `unchanged_directories`, a census whose directories are all `earlier`'s, unchanged, leaves
/// them out rather than copying them (its `directories` stay empty) and sets it.
/// A census of what may have changed since `earlier` (after a run, or when a killed run is
/// settled): its gitlinks are followed as far as `earlier`'s were and the bounds beyond, and
/// each index read within a bound made of its size in `earlier` (`add_linked_places` with
/// `earlier`); without `earlier`, within the bounds alone.
GitCensus take_git_census_since(const GitCensusRoots& roots, const GitCensus* earlier,
                                const GitCensusBounds& bounds = {}, ReadyThreads* ready = nullptr,
                                bool* unchanged_directories = nullptr);

}  // namespace kiv
