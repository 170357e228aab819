#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// Whether `directory` lies inside a git work tree (git started and exited 0). Never fails:
/// a missing git counts as no.
bool git_is_inside_work_tree(const std::filesystem::path& directory);

/// An absolute path that `git rev-parse <option>` reports for `directory` ("--show-toplevel",
/// "--absolute-git-dir" or "--git-common-dir"). Asks with "--path-format=absolute" first and,
/// for gits that do not know it, again without, resolving a relative answer against
/// `directory`. Nothing when git gives no usable answer.
std::optional<std::filesystem::path> git_rev_parse_path(const std::filesystem::path& directory,
                                                        std::string_view option);

/// The main working tree of a linked worktree that `directory` lies in; nothing for an
/// ordinary checkout, a submodule or a directory outside git.
std::optional<std::filesystem::path> repository_root(const std::filesystem::path& directory);

/// The git directories a run must mount because they lie outside `workspace`: canonical,
/// ascending, each once. Empty outside a work tree.
std::vector<std::filesystem::path> git_dir_mounts(const std::filesystem::path& workspace);

/// Adds the canonical `git_dir` to `mounts` unless it cannot be resolved, is not a directory,
/// or lies inside `workspace` (whole path components).
void add_git_dir_mount(std::vector<std::filesystem::path>& mounts, const std::filesystem::path& git_dir,
                       const std::filesystem::path& workspace);

/// The host's global git setting `key`, trimmed; nothing when unset, empty or git is missing.
std::optional<std::string> git_config_global_get(std::string_view key);

}  // namespace kiv
