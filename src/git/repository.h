#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_process.h"
#include "util/error.h"
#include "util/memory_file.h"
#include "util/path_links.h"

namespace kiv {

/// What git says about one directory, asked once: everything a run needs to know of the
/// repository it starts in. Paths are absolute.
struct GitRepositoryFacts {
  bool inside_work_tree = false;
  std::optional<std::filesystem::path> top_level;
  std::optional<std::filesystem::path> git_dir;  ///< the work tree's own git directory
  std::optional<std::filesystem::path> common_dir;

  bool operator==(const GitRepositoryFacts&) const = default;
};

/// Whether git could find a repository for `directory`: `GIT_DIR` is set, or a ".git" entry
/// (of any kind) stands in the directory or one above it, walked as the kernel sees them
/// (links resolved, as git itself climbs). Also true when a directory on the way cannot be
/// looked at: then git is left to answer.
bool may_lie_in_git_repository(const std::filesystem::path& directory);

/// The question of `query_git_repository`, asked now and answered when `facts` is called: git
/// works while the caller does other things. Starts no git where `may_lie_in_git_repository`
/// says no repository can be. Dropping an unanswered query stops git.
class GitRepositoryQuery {
 public:
  /// Starts git about `directory`.
  static GitRepositoryQuery start(const std::filesystem::path& directory);
  /// A question answered already, by `facts`.
  explicit GitRepositoryQuery(GitRepositoryFacts facts);

  /// Waits for git the first time; the same facts after that. Never fails, as
  /// `query_git_repository`.
  const GitRepositoryFacts& facts();

 private:
  GitRepositoryQuery() = default;

  std::filesystem::path directory_;
  std::optional<Child> git_;
  std::optional<MemoryFile> output_;  ///< what git writes on its standard output
  std::optional<MemoryFile> errors_;  ///< and on its standard error
  std::optional<GitRepositoryFacts> facts_;
};

/// Asks git about `directory` with one `git rev-parse` (for gits without
/// "--path-format=absolute", one question at a time, relative answers resolved against
/// `directory`); no git runs where `may_lie_in_git_repository` says no. Never fails: outside a
/// work tree, or without git, nothing is known.
GitRepositoryFacts query_git_repository(const std::filesystem::path& directory);

/// The main working tree when `facts` describe a linked worktree; nothing for an ordinary
/// checkout, a submodule or a directory outside git.
std::optional<std::filesystem::path> repository_root(const GitRepositoryFacts& facts);

/// A git directory outside the workspace that does not belong to its checkout.
struct ForeignGitDirectory {
  std::filesystem::path workspace;  ///< the work tree whose ".git" led there
  std::filesystem::path directory;  ///< the git directory, canonical
  /// Set when `directory` lies inside the workspace and names this common directory outside
  /// it: the layout a sandbox can build to reach another repository.
  std::optional<std::filesystem::path> outside_common;

  bool operator==(const ForeignGitDirectory&) const = default;
};

/// The git directories a run must mount because they lie outside `workspace`: canonical,
/// ascending, each once. Empty outside a work tree. The sandbox can rewrite everything in the
/// workspace, its ".git" included, so a directory outside is mounted only when its own files
/// outside the workspace name this checkout back:
/// - the work tree's own ".git" directory (a run in a subdirectory);
/// - a linked worktree's git directory, exactly `<common>/worktrees/<name>`, whose "gitdir"
///   file names this ".git" back, with its common directory;
/// - a submodule's git directory (`<super>/.git/modules/<path>`), whose "core.worktree"
///   names this work tree.
/// A git directory inside the workspace never brings a common directory outside it, and a
/// work tree that does not hold the workspace vouches for nothing. Anything else is a
/// `ForeignGitDirectory`, and nothing is mounted. Paths are made canonical through `paths`.
std::expected<std::vector<std::filesystem::path>, ForeignGitDirectory> git_dir_mounts(
    const GitRepositoryFacts& facts, const std::filesystem::path& workspace, CanonicalPaths& paths);

/// Adds the canonical `git_dir` to `mounts` unless it cannot be resolved, is not a directory,
/// or lies inside `workspace` (whole path components). Resolved through `paths`.
void add_git_dir_mount(std::vector<std::filesystem::path>& mounts, const std::filesystem::path& git_dir,
                       const std::filesystem::path& workspace, CanonicalPaths& paths);

/// Whether git reads the setting `key` in the configuration text `config_text` as true. The
/// text is handed to git on its standard input, so git reads nothing else (no include is
/// followed); an unset key, a value that is not a boolean, a text git cannot parse and a git
/// that cannot run all count as false.
bool git_config_text_enables(std::string_view config_text, std::string_view key);

/// The host's global git setting `key`, trimmed; nothing when unset, empty or git is missing.
std::optional<std::string> git_config_global_get(std::string_view key);

}  // namespace kiv
