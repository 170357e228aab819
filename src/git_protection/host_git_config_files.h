#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// Whether a configuration text may hold a setting that names a path (`core.hooksPath`,
/// `core.worktree`, `include.path`, `includeIf.<condition>.path`): a key is written whole, so
/// a text without any of their words, in any case, holds none.
bool may_name_git_paths(std::string_view text);

/// What decides which files git reads for the user's global and the system configuration.
struct HostGitConfigSetting {
  std::vector<std::string> environment;  ///< "NAME=value", as git is started with
  std::string path_value;                ///< `PATH`, where "git" is looked for
  /// Where the place of the system configuration, which git was built with, is kept for the
  /// git it was learnt of, in a directory of this user's alone (others' are passed by);
  /// nothing: learnt every time.
  std::optional<std::filesystem::path> cache_file;
};

/// The files git reads for the user's global and the system configuration, when it is asked
/// in `/` without following includes: the system file, "$XDG_CONFIG_HOME/git/config" (or
/// "~/.config/git/config") and "~/.gitconfig". Nothing where kiv cannot be sure of them: an
/// environment that names other files (`GIT_CONFIG_GLOBAL`, `GIT_CONFIG_SYSTEM`,
/// `GIT_CONFIG_NOSYSTEM`), no absolute `HOME` (or a relative `XDG_CONFIG_HOME`), a `git` on
/// `PATH` that is no program of its own (a script), a repository at `/`, or a git that will not
/// say where its system file is (it is asked once for each build of git, by
/// `git config --system --edit` with an editor that prints the file's name).
std::optional<std::vector<std::filesystem::path>> host_git_config_files(const HostGitConfigSetting& setting);

/// Whether git may find a setting that names a path in `files`: false only when each is
/// missing, or a regular file read whole that `may_name_git_paths` clears.
bool host_git_config_may_name_paths(const std::vector<std::filesystem::path>& files);

}  // namespace kiv
