/*
 * Turns each index problem a census lists into at most one warning, acting on the git directory
 * where it can. The problem's kind, and whether a census from before the run is given, decide the
 * way. A refused index goes through `replace_refused_index` and then `finish_index_repair`, which
 * share the journal and the record. An unreadable one is only named, unless it or a shared index
 * is no regular file, in which case kiv tries to move it aside. Both ways first open the git
 * directory again and do their work through that descriptor.
 */
#include "git_protection/index_settle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git_protection/census_paths.h"
#include "git_protection/git_metadata_watcher.h"
#include "git_protection/index_repair.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/paths.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

/// The git directory of `problem`, opened again: inside the workspace without following a link.
Result<UniqueFd> open_index_directory(const GitCensus& now, const GitIndexProblem& problem) {
  if (!problem.in_workspace) return open_directory_at(AT_FDCWD, problem.git_directory.c_str());
  // The workspace's own path is opened the ordinary way, links included; only what lies below it
  // is held to the walk that follows none.
  UniqueFd workspace(open(now.roots.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace) return os_failure(errno);
  return open_below(workspace.get(), *problem.in_workspace);
}

/// Whether the entry `name` of `directory_fd` is there and no regular file (a link not followed).
bool irregular(int directory_fd, const char* name) {
  // A link counts as irregular even when it leads to a regular file. An entry that is missing or
  // cannot be looked at does not count, so a missing index is no reason by itself to move
  // anything.
  struct stat status {};
  return fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode);
}

/// An index neither kiv nor git can read: named with what to do, and moved aside with its
/// shared indexes where it or one of them is no regular file (git would block on a FIFO).
std::string settle_unreadable_index(const GitCensus& now, const GitIndexProblem& problem) {
  const std::string named = fmt::format(
      "neither kiv nor git can read the git index {} ({}), so kiv cannot tell which repositories git would enter from "
      "it",
      escaped_path(problem.git_directory / "index"), problem.detail);
  const std::string work_tree = escaped_path(problem.work_tree);
  auto directory = open_index_directory(now, problem);
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> shared;
  bool index_irregular = false;
  if (directory) {
    index_irregular = irregular(directory->get(), "index");
    shared = move_irregular_shared_indexes(directory->get(), &failures);
  }
  // A directory that could not be opened ends here too, as all three values are then still as they
  // were set up. Past this return `directory` is known to be open, which the move below relies on.
  if (!index_irregular && shared.empty() && failures.empty()) {
    return fmt::format(
        "{}; look at it before you use git there (should git not read it either, what was staged in it cannot be read "
        "back, and `git read-tree HEAD` in {} makes an index of the last commit)",
        named, work_tree);
  }
  // The index goes aside even when it is a regular file and only a shared index was not: a split
  // index is of no use to git without the shared index it names.
  auto moved = move_planted_aside(directory->get(), "index");
  if (!moved) failures.insert(failures.begin(), fmt::format("index ({})", moved.error().display()));
  if (!failures.empty()) {
    return fmt::format(
        "{}, and what git would block on there is no regular file; kiv could not move {} away: move "
        "them away before you use git there",
        named, fmt::join(failures, ", "));
  }
  // The move succeeded by now, so an empty `*moved` means there was no index left to move, not a
  // failure.
  const std::string index_moved = *moved ? fmt::format("moved it to {}", escaped_path(problem.git_directory / **moved))
                                         : std::string("found it gone");
  return fmt::format(
      "{}, and git would block on what of it is no regular file; kiv {}{}: what was staged in it cannot be read back, "
      "and `git read-tree HEAD` in {} makes an index of the last commit",
      named, index_moved, moved_with_words(shared), work_tree);
}

/// `path` below `base`, both absolute and lexically normal ("" for `base` itself); nothing when
/// it lies elsewhere.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  // With base /w, the path /w/a/b gives "a/b", /w itself gives "" (not "."), and /x gives nothing.
  if (!path_within(path, base)) return std::nullopt;
  const fs::path relative = path.lexically_relative(base);
  return relative == "." ? fs::path() : relative;
}

/// The gitlinks of the index of `problem` a look after the run keeps (`settle_index_problems`).
KeepGitlink kept_after_run(const GitCensus& now, const GitCensus& before, const std::vector<fs::path>& set_aside,
                           const GitIndexProblem& problem) {
  // Places below the workspace that either census noted. The look adds no gitlinks of an index it
  // refuses, so such an index cannot vouch for its own entries here.
  std::set<std::string> linked;
  for (const fs::path& place : before.linked) linked.insert(place.native());
  for (const fs::path& place : now.linked) linked.insert(place.native());
  std::set<std::string> found;
  for (const GitCensusEntry& entry : now.entries) {
    if (entry.root == GitCensusEntry::Root::workspace) found.insert(entry.relative.native());
  }
  // Unlike the two sets above, these are absolute paths, made normal so that they compare equal as
  // text.
  std::set<std::string> aside;
  for (const fs::path& path : set_aside) aside.insert(path.lexically_normal().native());
  // The sets are moved into the closure and the paths copied, because it is called after this
  // function has returned.
  return [workspace = now.roots.workspace, work_tree = problem.work_tree, linked = std::move(linked),
          found = std::move(found), aside = std::move(aside)](const std::string& gitlink) {
    const fs::path place = (work_tree / gitlink).lexically_normal();
    auto inside = below(place, workspace);
    // The sandbox makes nothing outside the workspace.
    if (!inside) return true;
    // For the workspace /w and the gitlink "lib" of a work tree at /w, this looks for "lib" in
    // `linked`, "lib/.git" in `found` and "/w/lib/.git" in `aside`; one match is enough.
    return linked.contains(inside->native()) || found.contains((*inside / DOT_GIT).native()) ||
           aside.contains((place / DOT_GIT).native());
  };
}

/// An index refused for its gitlinks or its size: written again and put in place of it, or
/// moved aside (left where it is, before a run) with what to do.
std::optional<std::string> settle_refused_index(const GitCensus& now, const GitCensus* before,
                                                const GitIndexProblem& problem, IndexRepairJournal& journal,
                                                const std::vector<fs::path>& set_aside, bool& written) {
  auto directory = open_index_directory(now, problem);
  if (!directory) {
    return fmt::format("kiv refuses the git index {} and could not open {} to write it again ({}): look at it before "
                       "you use git there",
                       escaped_path(problem.git_directory / "index"), escaped_path(problem.git_directory),
                       directory.error().display());
  }
  RefusedIndex index;
  // Only borrowed: `directory` owns the descriptor and must outlive the call to
  // `replace_refused_index`.
  index.git_directory_fd = directory->get();
  index.git_directory = problem.git_directory;
  if (problem.in_workspace) index.workspace = now.roots.workspace;
  index.work_tree = problem.work_tree;
  if (problem.kind == GitIndexProblem::Kind::too_large) {
    index.why = IndexRepairRecord::Refused::size;
    index.bound = problem.detail;
  }
  index.before_run = before == nullptr;
  index.move_unrepaired = before != nullptr;
  // Before a run `keep` stays at its default, as there is no earlier census to judge the gitlinks
  // by.
  if (before != nullptr) index.keep = kept_after_run(now, *before, set_aside, problem);
  const IndexRepairRecord record = replace_refused_index(index, journal);
  // Nothing was done to the index, so there is nothing to finish or say, and `written` keeps the
  // value an earlier problem gave it.
  if (record.withdrawn) return std::nullopt;
  written = true;
  return finish_index_repair(record, journal);
}

}  // namespace

SettledIndexes settle_index_problems(const GitCensus& now, const GitCensus* before, IndexRepairJournal& journal,
                                     const std::vector<fs::path>& set_aside) {
  SettledIndexes settled;
  for (const GitIndexProblem& problem : now.index_problems) {
    std::optional<std::string> said;
    // An index past its bound is settled only after a run; without `before` it falls to the
    // `continue` below, as do the unreadable and too far ones.
    if (problem.kind == GitIndexProblem::Kind::refused_gitlink ||
        (before != nullptr && problem.kind == GitIndexProblem::Kind::too_large)) {
      said = settle_refused_index(now, before, problem, journal, set_aside, settled.written);
    } else if (before == nullptr) {
      continue;
    } else if (problem.kind == GitIndexProblem::Kind::unreadable) {
      said = settle_unreadable_index(now, problem);
    } else {
      // What remains here is an index that leads too far: it is named and left untouched.
      said = fmt::format("the git index {} leads git into {}, more than kiv looked at; look at it before you use git "
                         "there",
                         escaped_path(problem.git_directory / "index"), problem.detail);
    }
    if (said && !said->empty()) settled.warnings.warning(*said);
  }
  return settled;
}

}  // namespace kiv
