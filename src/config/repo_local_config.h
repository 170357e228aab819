#pragma once

// Where the repository's overlay of a working directory lies, as the configuration command
// and the editor both look for it, and the repository's top level they work beneath.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config_write.h"
#include "util/unique_fd.h"

namespace kiv {

/// Where the repository's overlay lies for a working directory, and whether that directory
/// is inside a git work tree.
struct RepoLocalConfig {
  std::filesystem::path path;
  bool in_repository = false;
  /// Inside a repository: the work tree's top level, opened once when it was found and checked
  /// to be a work tree's top level. Every overlay operation happens beneath it, whatever the
  /// top level's path names later (the sandbox can rename a nested repository). Empty outside a
  /// repository and when the top level was refused.
  std::shared_ptr<const UniqueFd> root;
  /// Inside a repository, why its top level was refused (it could not be opened, or it holds
  /// no `.git`); the overlay is then used for nothing.
  std::optional<std::string> root_refusal;
};

/// Inside a git work tree: its top level joined with ".kiv/config.toml", in-repository, the top
/// level opened (`root`) or refused (`root_refusal`); it is never created. Otherwise the
/// working directory joined with ".kiv/config.toml" (the relative path without a working
/// directory), not in-repository.
RepoLocalConfig repo_local_config_path(const std::optional<std::filesystem::path>& working_directory);

/// The overlay of `local` as the configuration writer takes it: beneath the opened top level.
ConfigFile overlay_config_file(const RepoLocalConfig& local);

/// Inside a repository, why its overlay is used for nothing, in a few words that follow "the
/// repository overlay is refused: " (the top level was refused, or `.kiv` or the file is a
/// symbolic link). Nothing outside a repository and when the overlay may be read and written,
/// also when it does not exist.
std::optional<std::string> overlay_refusal(const RepoLocalConfig& local);

/// Where a repository keeps its overlay: `.kiv/config.toml` under the work tree's top level.
std::filesystem::path repo_overlay_path(const std::filesystem::path& top_level);

/// The work tree's top level of an overlay path that `repo_overlay_path` made.
std::filesystem::path overlay_work_tree(const std::filesystem::path& overlay_path);

/// The process's working directory; nothing when it cannot be read (it was removed).
std::optional<std::filesystem::path> current_working_directory();

}  // namespace kiv
