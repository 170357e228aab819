#pragma once

// Where the repository's overlay of a working directory lies, as the configuration command
// and the editor both look for it.

#include <filesystem>
#include <optional>

namespace kiv {

/// Where the repository's overlay lies for a working directory, and whether that directory
/// is inside a git work tree.
struct RepoLocalConfig {
  std::filesystem::path path;
  bool in_repository = false;

  bool operator==(const RepoLocalConfig&) const = default;
};

/// Inside a git work tree: its top level joined with ".kiv/config.toml", in-repository.
/// Otherwise the working directory joined with ".kiv/config.toml" (the relative path
/// without a working directory), not in-repository.
RepoLocalConfig repo_local_config_path(const std::optional<std::filesystem::path>& working_directory);

/// Where a repository keeps its overlay: `.kiv/config.toml` under the work tree's top level.
std::filesystem::path repo_overlay_path(const std::filesystem::path& top_level);

/// The work tree's top level of an overlay path that `repo_overlay_path` made.
std::filesystem::path overlay_work_tree(const std::filesystem::path& overlay_path);

/// The process's working directory; nothing when it cannot be read (it was removed).
std::optional<std::filesystem::path> current_working_directory();

}  // namespace kiv
