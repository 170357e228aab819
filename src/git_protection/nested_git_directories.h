#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "git_protection/set_aside_names.h"
#include "util/entry_identity.h"

namespace kiv {

/// One entry git may take for a git directory of its own, found inside another git
/// directory.
struct NestedGitEntry {
  enum class Kind {
    submodule,  ///< a submodule's repository below "modules" (one with a HEAD)
    worktree,   ///< a linked worktree's git directory, directly below "worktrees"
    link,       ///< a symbolic link where either could be (never followed)
  };
  std::filesystem::path relative;  ///< below the top git directory
  Kind kind = Kind::submodule;
  /// The git directory whose "modules" or "worktrees" holds it, relative to the top ("" for
  /// the top itself): a worktree's common directory.
  std::filesystem::path owner;
  EntryIdentity identity;  ///< the directory's (the link's own for a link)

  bool operator==(const NestedGitEntry&) const = default;
};

/// What `find_nested_git_directories` found.
struct NestedGitDirectories {
  std::vector<NestedGitEntry> entries;  ///< in walk order: a repository before what it holds
  /// A bound was reached (entries listed, or depth): there may be more than `entries`.
  bool truncated = false;
};

/// How far `find_nested_git_directories` goes: the directories below the top listed or
/// looked at, and the directories between the top and the deepest entry.
struct NestedGitBounds {
  std::size_t max_entries = 4096;
  std::size_t max_depth = 12;
};

/// The git directories git keeps inside the open git directory `top_fd`: the submodule
/// repositories below its "modules" (a submodule's name may hold "/", so directories without
/// a HEAD are walked through), those below theirs in turn, and the linked worktrees' git
/// directories below "worktrees" of each of them. Never follows a link: one where a git
/// directory could be is reported as a `link` entry. What kiv set aside (`is_set_aside_name`) is
/// passed by. What cannot be opened or listed is left out; a bound reached sets `truncated`.
NestedGitDirectories find_nested_git_directories(int top_fd, const NestedGitBounds& bounds = {});

}  // namespace kiv
