#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/entry_identity.h"
#include "util/error.h"
#include "util/warnings.h"

namespace kiv {

/// Where a census looks: the workspace, and the common git directory of its repository when
/// that lies outside the workspace. Both are the user's own paths, trusted as given; nothing
/// below them is followed through a link.
struct GitCensusRoots {
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> outside_common;

  bool operator==(const GitCensusRoots&) const = default;
};

/// One place git may take for a repository of its own.
struct GitCensusEntry {
  enum class Root : char { workspace = 'w', common = 'c' };
  enum class Kind : char {
    git_directory = 'd',  ///< a ".git" directory, or a git directory kept inside one
    git_file = 'f',       ///< a ".git" file, which names a git directory elsewhere
    link = 'l',           ///< a symbolic link at either place
    other = 'o',          ///< anything else named ".git"
  };

  Root root = Root::workspace;
  std::filesystem::path relative;  ///< below the root ("" for the outside common directory itself)
  Kind kind = Kind::git_directory;
  EntryIdentity identity;
  std::string digest;  ///< of a ".git" file's content

  bool operator==(const GitCensusEntry&) const = default;
};

/// The places git may take for a repository, found at one moment.
struct GitCensus {
  GitCensusRoots roots;
  FileTime taken;  ///< on the file system's clock, before anything was looked at
  std::vector<GitCensusEntry> entries;
  /// A bound was reached: some of the workspace was not looked at.
  bool truncated = false;

  bool operator==(const GitCensus&) const = default;
};

/// How much of the workspace a census walks: the ".git" of the workspace and of the
/// directories at most `max_depth` levels below it, among the first `max_entries` directory
/// entries in breadth-first order. Start-up pays for each, so a tree the size of a package
/// manager's is cut short rather than walked.
struct GitCensusBounds {
  std::size_t max_depth = 5;
  std::size_t max_entries = 20000;
};

/// Looks for every ".git" in the workspace within `bounds` (directories, files, links;
/// never descending into one, never through a link) and, in each ".git" directory and in the
/// outside common directory, for the git directories kept inside (`find_nested_git_directories`).
/// What cannot be opened is left out.
GitCensus take_git_census(const GitCensusRoots& roots, const GitCensusBounds& bounds = {});

/// The entries of `now` that the sandbox created after `before` was taken: not in `before`,
/// and made no earlier than `before.taken` (so what a bound kept out of `before` and existed
/// already is not taken for new), or a ".git" file that `before` had with other content.
std::vector<GitCensusEntry> created_since(const GitCensus& before, const GitCensus& now);

/// Puts what the sandbox created since `before` out of git's reach, and says so, one warning
/// each (`now` taken after the sandbox ended, with the roots of `before`):
/// - a git directory: its "config" and "config.worktree" renamed with ".kiv-quarantined"
///   appended, its hooks other than git's samples moved into "hooks.kiv-quarantined", and a
///   "commondir" that names no git directory of the census renamed too;
/// - a ".git" file that does not lead to a git directory of the census, and a link (a ".git"
///   one, or one where git keeps its git directories) wherever it leads: renamed with
///   ".kiv-quarantined" appended.
/// A ".git" file that leads to one needs nothing: what it leads to is dealt with itself. A
/// name already taken by such a rename is replaced. Nothing is followed through a link;
/// nothing that existed before is touched. A census cut short adds a warning saying how far
/// kiv looked.
Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds = {});

/// Puts the git directory open as `git_directory_fd` out of git's reach as
/// `quarantine_created` does with one the sandbox created: its "config", "config.worktree" and
/// "commondir" renamed with ".kiv-quarantined" appended, its hooks other than git's samples
/// moved into "hooks.kiv-quarantined". For one found while the sandbox runs, when no census
/// can yet say which common directory a "commondir" may name.
Result<void> set_git_directory_aside(int git_directory_fd);

/// The census as the text of a record that a later run reads back (`parse_git_census`).
std::string git_census_record(const GitCensus& census);

/// A census from `git_census_record`'s text; fails on anything else.
Result<GitCensus> parse_git_census(std::string_view record);

}  // namespace kiv
