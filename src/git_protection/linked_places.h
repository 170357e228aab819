#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "git/index_gitlinks.h"
#include "git_protection/git_directory_census.h"
#include "util/entry_identity.h"
#include "util/unique_fd.h"

namespace kiv {

/// Where the ".git" of a place leads git.
struct DotGitLead {
  enum class Kind {
    none,       ///< no ".git" there, or one git takes for no repository (neither directory, file nor link)
    directory,  ///< a ".git" directory
    pointer,    ///< a ".git" file or link naming a git directory elsewhere
  };
  Kind kind = Kind::none;
  EntryIdentity dot_git;  ///< of the ".git" entry itself
  /// What a pointer names, absolute and lexically normal; nothing for a pointer that names none.
  std::optional<std::filesystem::path> target;
  /// The git directory, opened when it could be: inside the workspace only without following a
  /// link; elsewhere by its path, which the caller checks before it trusts it (`outside`).
  UniqueFd git_directory;
  bool outside = false;  ///< `target` lies outside the workspace
};

/// Looks at ".git" in the directory open as `place_fd`, which is `place` on the host, as git
/// does when it enters a gitlink there: a ".git" file's "gitdir:" line or a link's target is
/// taken relative to `place`. `workspace` is open as `workspace_fd`.
DotGitLead follow_dot_git(int place_fd, const std::filesystem::path& place, const std::filesystem::path& workspace,
                          int workspace_fd);

/// Looks at every place git enters through the gitlinks of the index of the workspace's
/// repository (at `census.roots.top_level` when the workspace lies below it), and of the index
/// of every repository such a place leads to (submodules of submodules; outside the workspace
/// only one the census already holds), each read as git reads it (asked of git where kiv
/// cannot), and at every path the top ".gitmodules" names, whatever the walk's bounds. An index
/// that names a gitlink git must never honour, or that neither kiv nor git can read, is noted
/// in `census.index_problems`; so is one that leads git further than the bounds above.
void add_linked_places(GitCensus& census, int workspace_fd);

/// The message that refuses a run over `census`'s first index problem; nothing when it has
/// none.
std::optional<std::string> index_problem_refusal(const GitCensus& census);

}  // namespace kiv
