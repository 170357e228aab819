#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "git_protection/protection_types.h"

namespace kiv {

/// A file or directory git runs or reads because a configuration names it.
struct GitConfigTarget {
  enum class Kind {
    hooks,    ///< a `core.hooksPath` directory
    include,  ///< a file an `include.path` or `includeIf.<condition>.path` brings in
  };
  Kind kind = Kind::include;
  /// Canonical (every link resolved; the link-free part that does not exist yet joined on).
  std::filesystem::path path;

  bool operator==(const GitConfigTarget&) const = default;
};

/// A repository whose configuration may name hooks and configuration files.
struct RepositoryConfig {
  std::filesystem::path directory;  ///< the git directory, canonical
  std::string text;                 ///< its "config", read through a descriptor held
  /// Where git runs its hooks (the work trees); empty for a bare repository.
  std::vector<std::filesystem::path> work_trees;
};

/// One setting that names a path, keys as git writes them (lower case but for the condition).
struct GitPathSetting {
  std::string key;
  std::string value;
  std::filesystem::path origin;  ///< the file git read it from; empty for a text

  bool operator==(const GitPathSetting&) const = default;
};

/// The settings of the user's global and the system configuration that name paths
/// (`git_path_settings` with `host`), asked of git on a thread of its own from construction, so
/// that git answers while a run prepares (starting git costs the thread that starts it a
/// millisecond or two). Git is not asked when the files it would read (`host_git_config_files`,
/// with the place of the system file kept in `cache_file`) hold no such setting. Not to be
/// moved; dropping it waits for git.
class HostGitPathSettings {
 public:
  explicit HostGitPathSettings(std::optional<std::filesystem::path> cache_file = std::nullopt);
  HostGitPathSettings(const HostGitPathSettings&) = delete;
  HostGitPathSettings& operator=(const HostGitPathSettings&) = delete;

  /// Waits for git's answer (asks it now when no thread could start); once.
  std::vector<GitPathSetting> settings();

 private:
  std::optional<std::vector<GitPathSetting>> answer_;
  // Last, so that it is joined before what it fills goes.
  std::jthread thread_;
};

/// What `git_config_targets` reads.
struct GitConfigTargetInputs {
  std::vector<RepositoryConfig> repositories;
  /// The canonical host paths the sandbox can write; only what lies inside one is a target.
  std::vector<std::filesystem::path> writable;
  /// For "~" in a configured path; nothing: such a path is passed by.
  std::optional<std::filesystem::path> home;
  /// Whether the user's global and the system configuration are asked of git too.
  bool host_configuration = true;
  /// Their settings asked ahead; asked when needed without.
  HostGitPathSettings* host_settings = nullptr;
};

/// How far `git_config_targets` follows includes.
struct GitConfigTargetBounds {
  std::size_t max_depth = 10;  ///< includes within includes, as git itself allows
  std::size_t max_files = 64;  ///< configuration files read
  std::size_t max_targets = 256;
};

/// The `core.hooksPath` directories and the included files, recursively, named by the
/// repositories' configurations, the user's global one and the system's, resolved as git
/// resolves them: "~/" from the home directory, a relative include from the directory of the
/// file that includes it, a relative `core.hooksPath` from each work tree (from the git
/// directory of a bare repository), every `includeIf` whatever its condition. Only the targets
/// inside `writable` are returned, each once. Git itself reads each configuration text from its
/// standard input, in an environment without the variables that would point it at a
/// repository, so it reads nothing else; kiv reads the included files, never through a link.
/// Fails with `Unprotected` where a symbolic link inside `writable` lies on the way
/// to a target (the sandbox could point it elsewhere) or a bound is reached.
std::expected<std::vector<GitConfigTarget>, GitProtectionError> git_config_targets(
    const GitConfigTargetInputs& inputs, const GitConfigTargetBounds& bounds = {});

/// The settings that name paths (`core.hooksPath`, `core.worktree`, `include.path`,
/// `includeIf.*.path`) in order: of the configuration text, or with `host` of the user's
/// global and the system's configuration, each setting with the file git read it from (no
/// include followed either way). Nothing when git cannot read it.
std::vector<GitPathSetting> git_path_settings(std::string_view text, bool host = false);

}  // namespace kiv
