#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

/// What a census after another reads of an index that census read: four times its size then,
/// and at least this much.
inline constexpr std::uint64_t MIN_INDEX_BYTES_AFTER = 256ull << 20;
inline constexpr std::uint64_t INDEX_GROWTH_AFTER = 4;
/// What a census after another reads of an index that census did not read (a repository made
/// since): far beyond the index of a fresh clone of a large project.
inline constexpr std::uint64_t NEW_INDEX_BYTES_AFTER = 32ull << 20;
/// How long a census after another may look at indexes in all, its own reads and what it asks
/// git together.
inline constexpr std::chrono::seconds INDEX_LOOK_TIME_AFTER{60};
/// How long a census of what the user has may ask git in all, for the indexes kiv cannot read.
inline constexpr std::chrono::seconds GIT_ASK_BUDGET_BEFORE{60};

/// How far a look after the census `before` follows gitlinks: as many repositories and places
/// as `before` counted, and `MAX_GITLINKED_REPOSITORIES` and `MAX_GITLINK_PLACES` more. The
/// user's own superproject is followed whatever its size; what appears since is bounded.
GitlinkCounts gitlinks_allowed_after(const GitCensus& before);

/// The bytes a look after the census `before` reads of each file of the index of the git
/// directory `git_directory` (its identity): `INDEX_GROWTH_AFTER` times the largest size
/// `before` read there, and at least `MIN_INDEX_BYTES_AFTER`; `NEW_INDEX_BYTES_AFTER` for an
/// index `before` did not read.
std::uint64_t index_bytes_allowed_after(const GitCensus& before, const FileKey& git_directory);

/// Looks at every place git enters through the gitlinks of the index of the workspace's
/// repository (at `census.roots.top_level` when the workspace lies below it), and of the index
/// of every repository such a place leads to (submodules of submodules; outside the workspace
/// only one the census already holds), each read as git reads it (asked of git where kiv
/// cannot), and at every path the top ".gitmodules" names, whatever the walk's bounds; counts
/// them (`census.gitlinks`) and notes the size of each index read (`census.indexes`). An index
/// that names a gitlink git must never honour, or that neither kiv nor git can read, is noted
/// in `census.index_problems`.
/// Without `after`, the census is of what the user has (before a run): every gitlink is
/// followed and every index read whole, git asked within `GIT_ASK_BUDGET_BEFORE`. With `after`
/// (a census after a run, `after` the one before it): past `gitlinks_allowed_after` the look
/// stops, an index problem naming the root index and the count; each index is read within
/// `index_bytes_allowed_after`, and all of them within `INDEX_LOOK_TIME_AFTER`, past which an
/// index is an index problem too (`too_large`, naming the bound).
void add_linked_places(GitCensus& census, int workspace_fd, const GitCensus* after = nullptr);

/// The message that refuses a run over `census`'s first index problem, one kiv could not
/// settle before it (`settle_indexes_before_run`); nothing when it has none. It never asks for
/// a command that drops a staging git can read: for an index that names a gitlink git must
/// never honour it gives the command that writes that index again without it.
std::optional<std::string> index_problem_refusal(const GitCensus& census);

}  // namespace kiv
