#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git_protection/git_directory_census.h"
#include "util/entry_identity.h"
#include "util/error.h"
#include "util/warnings.h"

namespace kiv {

/// The entries of `now` that appeared after `before` was taken: not in `before`, whatever
/// their birth, or made anew at its place (born since), or a ".git" file that `before` had
/// with other content. With `ended`, what was born after it is left out: it is not what a
/// run that ended then made.
std::vector<GitCensusEntry> created_since(const GitCensus& before, const GitCensus& now,
                                          std::optional<FileTime> ended = std::nullopt);

/// Puts what appeared in the workspace since `before` out of git's reach, and says so, one
/// warning each (`now` taken after the sandbox ended, with the roots of `before`; with
/// `ended`, only what was made before then). Whatever is set aside takes the first free name
/// `move_planted_aside` gives ("<name>.kiv-quarantined-<n>"): nothing set aside before is
/// replaced, and a link or directory already at such a name is neither followed nor removed.
/// - a git directory: as `set_git_directory_aside` does, but a "commondir" that names a git
///   directory of the census is kept (a worktree made inside);
/// - a ".git" file that does not lead to a git directory of the census, and a link (a ".git"
///   one, or one where git keeps its git directories) wherever it leads: renamed. A ".git" file
///   that leads to one needs nothing: what it leads to is dealt with itself;
/// - rebase or sequencer state: renamed, its `exec` commands quoted in the warning;
/// - a walked directory that git now takes for a git directory and did not before: what of
///   `GIT_DIRECTORY_MARKERS` appeared there renamed.
/// - the index problems of `now` (`settle_index_problems` with `before`, the git directories of
///   `already_named` counted as followed), noted in memory only and said at once.
/// Nothing is followed through a link; nothing that existed before is touched. A census cut
/// short adds a warning naming the bound and the first directories left unchecked. The git
/// directories of `already_named` were set aside while the sandbox ran and said so then: they
/// are set aside again without a word, and a ".git" file that leads to one is left as it is.
Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds = {},
                            std::optional<FileTime> ended = std::nullopt,
                            const std::vector<std::filesystem::path>& already_named = {});

/// What `set_git_directory_aside` moved, in order, each as (its name, the name it took): the
/// configuration files and "commondir" renamed, and "hooks" as the directory its hooks went
/// into (two when a hook could not be moved and "hooks" went whole after the others).
struct GitDirectorySetAside {
  std::vector<std::pair<std::string, std::string>> renamed;
  std::vector<std::string> hooks;
};

/// The one warning about the git repository `path` that appeared during a run and was set
/// aside as `set_aside` says (naming each name it took), or, failing, could not be.
std::string repository_set_aside_warning(const std::filesystem::path& path,
                                         const Result<GitDirectorySetAside>& set_aside);

/// The same warning for a caller that kept only the failure: on success it names what was
/// moved by kind, not by the names taken. Prefer the form above.
std::string repository_set_aside_warning(const std::filesystem::path& path, const Error* failure = nullptr);

/// Puts the git directory open as `git_directory_fd` out of git's reach as
/// `quarantine_created` does with one the sandbox created: its "config", "config.worktree" and
/// "commondir" renamed to the first free "<name>.kiv-quarantined-<n>" (`move_planted_aside`),
/// its hooks other than git's samples moved into a "hooks.kiv-quarantined-<n>" made fresh
/// (`make_set_aside_directory`; "hooks" that is no directory, or holds too much to move one by
/// one, renamed whole). Nothing is replaced, nothing followed through a link. For one found
/// while the sandbox runs, when no census can yet say which common directory a "commondir"
/// may name. Says what it moved; fails at the first rename that fails, with its reason.
Result<GitDirectorySetAside> set_git_directory_aside(int git_directory_fd);

}  // namespace kiv
