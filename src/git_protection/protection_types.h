#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "config/mount_spec.h"

namespace kiv {

/// A mount the protection of git directories asks of the run: `host` seen at `container`.
struct GitMount {
  std::filesystem::path host;
  std::string container;
  MountMode mode = MountMode::ro;
  /// Where the mount comes from ("workspace", "git metadata", ...), for messages only.
  std::string source;

  bool operator==(const GitMount&) const = default;
};

/// Why git directories could not be protected. The plan carries each case as its own error,
/// whose display is the user's message.
struct GitProtectionError {
  /// Git metadata the host runs (a git directory's hooks or configuration, a ".git", a
  /// directory on the way to them) is a link or not what it should be, so it cannot be
  /// mounted read-only for the sandbox.
  struct Unprotected {
    std::filesystem::path path;
    std::string problem;
    bool operator==(const Unprotected&) const = default;
  };
  /// A file in a git directory that would make the host's git take hooks or configuration
  /// from elsewhere, and that nothing of the user's explains; `problem` says why, after the
  /// path. The file is left for the user to look at.
  struct RedirectPlanted {
    std::filesystem::path path;
    std::string problem;
    bool operator==(const RedirectPlanted&) const = default;
  };
  /// Git directories and ".git" files the census found that cannot be given even the mounts
  /// that keep their hooks and configuration from the sandbox: more than the container runtime
  /// can pass, or than kiv gives mounts of their own.
  struct TooManyToProtect {
    std::vector<std::filesystem::path> paths;
    std::size_t limit_bytes = 0;  ///< of the mounts' source paths, podman's own included
    std::size_t directories = 0;  ///< the most git directories kiv mounts
    std::size_t files = 0;        ///< the most ".git" files kiv mounts
    bool operator==(const TooManyToProtect&) const = default;
  };
  /// A directory or file could not be created.
  struct CreateDir {
    std::filesystem::path path;
    std::string cause;  ///< the operating system's text
    bool operator==(const CreateDir&) const = default;
  };

  std::variant<Unprotected, RedirectPlanted, TooManyToProtect, CreateDir> kind;

  bool operator==(const GitProtectionError&) const = default;

  /// The user's message, paths escaped for display, e.g. "cannot protect /w/.git/hooks from
  /// the sandbox: …".
  std::string display() const;
};

/// `CreateDir` for `path` with the operating system's text for `error_number`.
GitProtectionError git_create_dir_error(const std::filesystem::path& path, int error_number);

}  // namespace kiv
