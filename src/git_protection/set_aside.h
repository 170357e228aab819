#pragma once

#include <optional>
#include <set>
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

/// Puts what appeared in the workspace since `before` out of git's reach for good, and says so,
/// one warning each (`now` taken after the sandbox ended, with the roots of `before`; with
/// `ended`, only what was made before then). Whatever is set aside takes the first free name
/// `move_planted_aside` gives ("<name>.kiv-quarantined-<n>"): nothing set aside before is
/// replaced, and a link or directory already at such a name is neither followed nor removed.
/// - a git directory: what git would run from it set aside inside as `set_git_directory_aside`
///   does (but a "commondir" that names a git directory of the census is kept), then the
///   directory moved whole (`move_git_directory_aside`), so that git never enters it again and
///   no later run gives it a mount; what was found inside it moved with it;
/// - a ".git" file that does not lead to a git directory of the census left in place, and a
///   link (a ".git" one, or one where git keeps its git directories) wherever it leads: renamed,
///   one that led to a git directory set aside here named in that directory's warning. A ".git"
///   file that leads to one left in place needs nothing: what it leads to is dealt with itself;
/// - rebase or sequencer state: renamed, its `exec` commands quoted in the warning;
/// - a walked directory that git now takes for a git directory and did not before: what of
///   `GIT_DIRECTORY_MARKERS` appeared there renamed.
/// - the index problems of `now` (`settle_index_problems` with `before`, the git directories of
///   `already_named` counted as followed), noted in memory only and said at once.
/// Nothing is followed through a link; nothing that existed before is touched, and neither is a
/// git directory of `users` (the user's, by identity) wherever it now lies. A census cut short
/// adds a warning naming the bound and the first directories left unchecked. The git directories
/// of `already_named` were set aside while the sandbox ran and said so then: they are set aside
/// and moved without a word (a failure to move one is said), and so is a ".git" file or link that
/// led to one.
Warnings quarantine_created(const GitCensus& before, const GitCensus& now, const GitCensusBounds& bounds = {},
                            std::optional<FileTime> ended = std::nullopt,
                            const std::vector<std::filesystem::path>& already_named = {},
                            const std::set<FileKey>& users = {});

/// Moves the git directory `path`, the last entry of the open directory `parent_fd`, out of
/// git's way in one rename, never replacing anything and never following a link: to the first
/// free "<name>.kiv-quarantined-<n>" beside it (`move_planted_aside`), or, for a linked
/// worktree's (directly below "worktrees", where git takes every entry for a worktree whatever
/// its name, and with `grandparent_fd` the directory that holds "worktrees"), into a
/// "worktrees.kiv-quarantined-<n>" made fresh there. Returns where it went; nothing when it was
/// not there.
Result<std::optional<std::filesystem::path>> move_git_directory_aside(int parent_fd,
                                                                      const std::filesystem::path& path,
                                                                      int grandparent_fd = -1);

/// What `set_git_directory_aside` moved, in order, each as (its name, the name it took): the
/// configuration files and "commondir" renamed, and "hooks" as the directory its hooks went
/// into (two when a hook could not be moved and "hooks" went whole after the others).
struct GitDirectorySetAside {
  std::vector<std::pair<std::string, std::string>> renamed;
  std::vector<std::string> hooks;
};

/// The one warning about the git repository `path` that appeared while the sandbox runs and
/// was set aside as `set_aside` says (naming each name it took), or, failing, could not be; it
/// says that the look after the run moves it out of git's way.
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
