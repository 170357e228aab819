/*
 * Takes, compares and extends censuses of the places in a workspace that git may treat as
 * repositories. The three public ways to take one all end in take_census, which looks at the
 * outside common directory first, then walks the workspace, then follows gitlinks, filling one
 * GitCensus as it goes. They differ in where the earlier census comes from, whether its
 * directories may be moved out, and how far gitlinks are followed. A census of the workspace alone
 * can be completed afterwards with add_outside_roots, once git has told where its other roots lie.
 */
#include "git_protection/git_directory_census.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "git_protection/census_paths.h"
#include "git_protection/census_walk.h"
#include "git_protection/linked_places.h"
#include "util/paths.h"
#include "util/unique_fd.h"

namespace kiv {

// Judges by the marker names recorded at listing time, without touching the disk. "HEAD" with
// "commondir" is enough, while "HEAD" with "objects" but no "refs" is not. Keep the rule equal to
// that of holds_git_directory_markers.
bool GitCensusDirectory::git_directory() const {
  auto has = [this](std::string_view name) {
    return std::any_of(markers.begin(), markers.end(), [&](const GitCensusMarker& marker) { return marker.name == name; });
  };
  return has("HEAD") && ((has("objects") && has("refs")) || has("commondir"));
}

bool holds_git_directory_markers(int directory_fd) {
  auto has = [directory_fd](const char* name) {
    struct stat status {};
    // A failure of any sort counts as the name being absent, and a symbolic link counts as present
    // even when it dangles.
    return fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  };
  return has("HEAD") && ((has("objects") && has("refs")) || has("commondir"));
}

namespace {

namespace fs = std::filesystem;
using Root = GitCensusEntry::Root;
using Kind = GitCensusEntry::Kind;

/// Adds the git directory `common`, outside the workspace of `census`, and what it keeps.
void add_common_root(GitCensus& census, const fs::path& common) {
  // Recorded before the open, so a common directory that cannot be opened still shows in the
  // roots, with no entries under it.
  census.roots.outside_common = common;
  UniqueFd directory(open(common.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return;
  if (auto identity = entry_identity(directory.get(), "")) {
    census.entries.push_back({Root::common, fs::path(), Kind::git_directory, *identity, {}});
    add_git_directory_contents(census, Root::common, directory.get(), fs::path());
  }
}

/// `take_git_census_since`; with `movable`, the directories of `earlier` may be taken from it.
/// Those are of the workspace alone: an earlier census of the same workspace serves whatever
/// common directory it had.
/// With `matches_earlier`, whether the census is `earlier`'s but for the time: every directory
/// taken from it and the same places found.
/// With `unchanged_directories`, as `take_git_census_since`.
/// With `linked_after`, the gitlinks are followed within the bounds beyond that census's
/// (`add_linked_places`); without, as far as they lead.
GitCensus take_census(const GitCensusRoots& roots, const GitCensus* earlier, std::vector<GitCensusDirectory>* movable,
                      const GitCensusBounds& bounds, const GitCensus* linked_after, std::stop_token stop = {},
                      bool* matches_earlier = nullptr, ReadyThreads* ready = nullptr,
                      bool* unchanged_directories = nullptr) {
  GitCensus census;
  census.roots.workspace = roots.workspace;
  census.roots.top_level = roots.top_level;
  census.taken = FileTime::now();
  if (earlier && earlier->roots.workspace != roots.workspace) earlier = nullptr;
  if (roots.outside_common) add_common_root(census, *roots.outside_common);
  UniqueFd workspace(open(roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Returning here leaves matches_earlier and unchanged_directories as the caller set them, so
  // both must start out false.
  if (!workspace) return census;
  // Taken before the walk, which may move the directories out of `earlier`.
  const std::size_t earlier_directories = earlier ? earlier->directories.size() : 0;
  const WorkspaceWalkOutcome walk =
      walk_workspace(census, workspace.get(), bounds, earlier, movable, stop, ready, unchanged_directories != nullptr);
  if (unchanged_directories != nullptr) *unchanged_directories = walk.left_unchanged;
  add_linked_places(census, workspace.get(), linked_after);
  // The earlier directories may have been moved away by now, so only their number, saved before
  // the walk, is compared. With nothing listed anew, an equal number means the same directories: 5
  // before and 4 taken over is no match.
  if (matches_earlier) {
    *matches_earlier = earlier != nullptr && !walk.listed_any &&
                       earlier_directories == census.directories.size() && earlier->roots == census.roots &&
                       earlier->entries == census.entries && earlier->linked == census.linked &&
                       earlier->gitlinks == census.gitlinks && earlier->indexes == census.indexes &&
                       earlier->unchecked == census.unchecked && earlier->truncated == census.truncated &&
                       earlier->entries_bound == census.entries_bound && earlier->depth_bound == census.depth_bound;
  }
  return census;
}

}  // namespace

GitCensus take_git_census_since(const GitCensusRoots& roots, const GitCensus* earlier, const GitCensusBounds& bounds,
                                ReadyThreads* ready, bool* unchanged_directories) {
  // A null linked_after would make take_census follow gitlinks without limit. An empty census has
  // counts of zero, which leaves just the bounds themselves.
  static const GitCensus nothing_before;
  return take_census(roots, earlier, nullptr, bounds, earlier != nullptr ? earlier : &nothing_before, {}, nullptr,
                     ready, unchanged_directories);
}

GitCensus take_git_census(const GitCensusRoots& roots, const GitCensusBounds& bounds) {
  std::optional<GitCensus> cached = load_workspace_cache(runtime_dir_path(), roots.workspace);
  // The cached census is local to this call, so its directories can be moved instead of copied.
  return take_census(roots, cached ? &*cached : nullptr, cached ? &cached->directories : nullptr, bounds, nullptr);
}

RecordedGitCensus take_workspace_census(const fs::path& workspace, const fs::path& runtime_dir, std::stop_token stop,
                                        const GitCensusBounds& bounds) {
  const GitCensusRoots roots{workspace, std::nullopt, std::nullopt};
  MappedFile kept;
  std::optional<GitCensus> cached = load_workspace_cache(runtime_dir, workspace, &kept);
  RecordedGitCensus taken;
  if (cached) {
    if (const std::size_t threads = status_threads(cached->directories.size()); threads > 1) {
      // One fewer than the count from status_threads: 4 gives 3 helpers, and 1 gives none. Without
      // a cached census there are no earlier directories to check, so none are started.
      taken.helpers = std::make_unique<ReadyThreads>(threads - 1);
    }
  }
  taken.census = take_census(roots, cached ? &*cached : nullptr, cached ? &cached->directories : nullptr, bounds,
                             nullptr, stop, &taken.matches_cache, taken.helpers.get());
  // On a match the record reuses the mapped text of the cache with the new time, which saves
  // writing out the directories again; otherwise the text is made from the new census.
  taken.record = taken.matches_cache ? GitCensusRecord(std::move(kept), taken.census.taken)
                                     : GitCensusRecord(git_census_record(taken.census));
  return taken;
}

std::vector<fs::path> found_git_files(const GitCensus& census) {
  std::vector<fs::path> found;
  for (const GitCensusEntry& entry : census.entries) {
    // A link named ".git" has a kind of its own and is not returned.
    if (entry.root == Root::workspace && entry.kind == Kind::git_file && entry.relative.filename() == DOT_GIT) {
      found.push_back(census.roots.workspace / entry.relative);
    }
  }
  return found;
}

// Pass false for directories_too when one census left its directories out because they were
// unchanged; its empty list would otherwise never equal a filled one. The time taken and the index
// problems are not compared.
bool same_places(const GitCensus& a, const GitCensus& b, bool directories_too) {
  return a.roots == b.roots && a.entries == b.entries && a.truncated == b.truncated &&
         a.entries_bound == b.entries_bound && a.depth_bound == b.depth_bound && a.unchecked == b.unchecked &&
         (!directories_too || a.directories == b.directories) && a.linked == b.linked && a.gitlinks == b.gitlinks &&
         a.indexes == b.indexes;
}

void add_outside_roots(GitCensus& census, const GitCensusRoots& roots) {
  // Appends to the entries already there, so a second call with the same roots would add them
  // twice.
  if (roots.outside_common) add_common_root(census, *roots.outside_common);
  if (!roots.top_level) return;
  // Set before add_linked_places runs, which gets the top level through the census.
  census.roots.top_level = roots.top_level;
  // The index lies at the top, not in the workspace: its places are looked at again.
  census.linked.clear();
  census.index_problems.clear();
  census.gitlinks = {};
  census.indexes.clear();
  UniqueFd workspace(open(census.roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With no census given as a third argument, gitlinks are followed as far as they lead. If the
  // workspace cannot be opened, the fields cleared above stay empty.
  if (workspace) add_linked_places(census, workspace.get());
}

}  // namespace kiv
