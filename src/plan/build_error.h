#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_kind.h"
#include "config/mount_spec.h"
#include "git_protection/protection_types.h"

namespace kiv {

/// A required configured mount source that does not exist.
struct MissingMountSource {
  std::filesystem::path host;
  std::string source;               ///< the mount's source label
  MountKind kind = MountKind::dir;  ///< what the mount expects there
  /// The agent whose home it is (an `[[agent_mount]]` of an enabled agent), or nothing.
  std::optional<AgentKind> agent;
  bool operator==(const MissingMountSource&) const = default;
};

/// Why a run plan could not be built. Its display is the message the run prints after
/// "error: "; paths and labels are escaped for display (invalid UTF-8 as U+FFFD, control
/// characters as backslash escapes).
struct PlanError {
  /// The working directory could not be canonicalised; `message` names it and the reason.
  struct WorkdirResolve {
    std::string message;
    bool operator==(const WorkdirResolve&) const = default;
  };
  /// No runtime generation could be selected or leased.
  struct RuntimeSelection {
    std::string message;
    bool operator==(const RuntimeSelection&) const = default;
  };
  /// A writable mount contains, or lies inside, one of the program's state directories.
  struct ProtectedStorage {
    std::filesystem::path mount_host;
    std::filesystem::path protected_dir;
    bool operator==(const ProtectedStorage&) const = default;
  };
  /// A directory or file could not be created (or, for the workspace cache, examined).
  struct CreateDir {
    std::filesystem::path path;
    std::string cause;  ///< the operating system's text
    bool operator==(const CreateDir&) const = default;
  };
  /// A required mount source does not exist.
  struct MountSourceMissing {
    std::filesystem::path host;
    std::string source;               ///< the mount's source label
    MountKind kind = MountKind::dir;  ///< what the mount expects there
    bool operator==(const MountSourceMissing&) const = default;
  };
  /// Several required configured sources are missing, or one that is an agent's home: all of
  /// them in configuration order, so that one stop names everything to do. `run_agent` is the
  /// agent this run starts, whose homes cannot be done without.
  struct MountSourcesMissing {
    std::vector<MissingMountSource> sources;
    AgentKind run_agent = AgentKind::shell;
    bool operator==(const MountSourcesMissing&) const = default;
  };
  /// An `--add-dir` source exists but is not a directory.
  struct MountSourceNotDirectory {
    std::filesystem::path host;
    std::string source;
    bool operator==(const MountSourceNotDirectory&) const = default;
  };
  /// A mount path holds ':', which podman's volume syntax cannot carry.
  struct MountPathHasColon {
    std::filesystem::path host;
    std::string container;
    std::string source;
    bool operator==(const MountPathHasColon&) const = default;
  };
  /// A git directory outside the workspace that the workspace's ".git" names but that does
  /// not name this workspace back; or, with `outside_common`, a git directory inside the
  /// workspace that names a common directory outside it.
  struct ForeignGitDirectory {
    std::filesystem::path workspace;
    std::filesystem::path directory;
    std::optional<std::filesystem::path> outside_common;
    bool operator==(const ForeignGitDirectory&) const = default;
  };
  /// A configured mount source that is, or passes through, a symbolic link inside the
  /// workspace or another writable mount of the run, where the sandbox could have placed it.
  struct MountThroughLink {
    std::filesystem::path host;  ///< as configured
    std::filesystem::path link;  ///< the link's own location
    std::string source;
    bool operator==(const MountThroughLink&) const = default;
  };
  /// The mount point of `container` would lie in another read-write mount, where podman would
  /// create it as an id the user cannot remove, and it cannot be created beforehand.
  struct MountPointUnavailable {
    std::string container;
    std::filesystem::path path;  ///< where it would lie on the host
    std::string cause;
    bool operator==(const MountPointUnavailable&) const = default;
  };
  /// The git directories the host's git enters could not be protected from the sandbox.
  struct GitProtection {
    GitProtectionError error;
    bool operator==(const GitProtection&) const = default;
  };
  struct PayloadsWithoutBootstrap {
    bool operator==(const PayloadsWithoutBootstrap&) const = default;
  };
  struct BootstrapWithoutPayloads {
    bool operator==(const BootstrapWithoutPayloads&) const = default;
  };
  struct BootstrapOutsideRuntimeMount {
    bool operator==(const BootstrapOutsideRuntimeMount&) const = default;
  };
  struct BootstrapAssetMissing {
    std::filesystem::path host;
    bool operator==(const BootstrapAssetMissing&) const = default;
  };
  /// The mounts' source paths take more bytes than the container runtime can pass.
  struct TooManyMountSources {
    std::size_t mounts = 0;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    bool operator==(const TooManyMountSources&) const = default;
  };

  std::variant<WorkdirResolve, RuntimeSelection, ProtectedStorage, CreateDir, MountSourceMissing, MountSourcesMissing,
               MountSourceNotDirectory, MountPathHasColon, ForeignGitDirectory, MountThroughLink, MountPointUnavailable,
               GitProtection, PayloadsWithoutBootstrap, BootstrapWithoutPayloads, BootstrapOutsideRuntimeMount,
               BootstrapAssetMissing, TooManyMountSources>
      kind;

  bool operator==(const PlanError&) const = default;

  /// The user's message, e.g. "required mount source missing: /x (config)". Missing agent
  /// homes are listed one a line, each with its agent and the command that creates it, and
  /// followed, where an agent other than the run's lacks its home, by the other way on:
  /// taking the agents not used out of `[sandbox].enabled_agents`.
  std::string display() const;
};

/// `CreateDir` for `path` with the operating system's text for `error_number`.
PlanError create_dir_error(const std::filesystem::path& path, int error_number);

/// The command that creates the missing source `host` of a mount from `source`, where that is
/// the user's own to make: an agent's home ("agent_mount"), which the agent's login then fills.
/// "create it with: mkdir -p <host>", or "… touch <host>" for a file, the path quoted for the
/// shell and escaped for display; none for other sources. The run's message and the doctor's
/// line both give it.
std::optional<std::string> mount_source_creation_hint(const std::filesystem::path& host, std::string_view source,
                                                      MountKind kind);

/// A path as the user reads it in messages and environment values: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace kiv
