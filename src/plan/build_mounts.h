#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_kind.h"
#include "config/config.h"
#include "config/mount_spec.h"
#include "git/repository.h"
#include "git_protection/git_config_targets.h"
#include "plan/agent_launch.h"
#include "plan/build_error.h"
#include "plan/container_paths.h"
#include "plan/run_switches.h"
#include "plan/service_endpoints.h"
#include "plan/workspace_cache.h"
#include "util/path_links.h"
#include "util/paths.h"

namespace kiv {

struct GitMetadataWatch;

/// One bind mount of a run, in the order podman receives it.
struct PlanMount {
  std::filesystem::path host;
  std::string container;
  MountMode mode = MountMode::ro;
  /// Where the mount comes from ("workspace", a configured entry's source, ...), for messages
  /// only; podman never sees it.
  std::string source;

  bool operator==(const PlanMount&) const = default;
};

/// One staged copy of a lockdown run, mounted instead of the original.
struct StagingMount {
  std::filesystem::path host;  ///< the copy inside the staging directory
  std::string container;
  bool read_write = false;

  bool operator==(const StagingMount&) const = default;
};

/// The container paths the agent guards may read and write; encoded (sorted, de-duplicated)
/// into the container environment.
struct GuardRoots {
  std::vector<std::string> read;
  std::vector<std::string> write;

  /// Both lists starting as `workdir` followed by "/tmp".
  static GuardRoots starting_with(const std::string& workdir);
  bool operator==(const GuardRoots&) const = default;
};

/// Which runs a runtime volume serves.
enum class VolumeUse {
  every_run,
  agent_runtime,  ///< runs whose enabled agents run from this directory of the generation
  guard_hooks,    ///< runs whose enabled agents are guarded by the Claude hook
};

/// A persistent directory that lives outside the image and survives runs.
struct RuntimeVolume {
  std::string_view name;           ///< the host directory's name
  std::string_view container_dir;  ///< where the sandbox sees it
  std::string_view variable;       ///< environment variable naming it; "" for none
  VolumeUse use = VolumeUse::every_run;
};

/// The runtime volumes in mount order.
extern const std::array<RuntimeVolume, 11> RUNTIME_VOLUMES;

/// Whether `volume` serves a run whose configuration enables `enabled_agents`: it serves every
/// run, or at least one enabled agent (not only the one being run).
bool runtime_volume_applies(const RuntimeVolume& volume, const std::vector<AgentKind>& enabled_agents);

/// Whether the volume's tools come from the leased runtime generation (pnpm-home and the three
/// agent installs) rather than from the cache directory.
bool is_runtime_install_volume(const RuntimeVolume& volume);

/// The host's Wayland socket to pass through and its display name.
struct WaylandSocket {
  std::filesystem::path host;
  std::string display;
  bool operator==(const WaylandSocket&) const = default;
};

/// `WAYLAND_DISPLAY` joined onto `XDG_RUNTIME_DIR` when both are set, valid UTF-8 and not
/// empty and that path (final link not followed) is a socket; nothing otherwise, silently.
std::optional<WaylandSocket> detect_wayland_socket(const HostFacts& facts);

/// The agent an `[[agent_mount]]` entry belongs to, by its exact container path; nothing for
/// other container paths and for `[[mount]]` and tool mounts.
std::optional<AgentKind> agent_for_mount_path(const MountSpec& mount);

/// Creates `path` with all missing parents; an existing directory is fine.
std::expected<void, PlanError> ensure_mount_dir(const std::filesystem::path& path);

/// The gitconfig, the workspace's pnpm store and cache, and every applying runtime volume.
/// Install volumes are read-only unless `runtime_root` is the cache directory (legacy layout).
void add_cache_mounts(std::vector<PlanMount>& mounts, const Config& config, const std::filesystem::path& runtime_root,
                      const WorkspaceCacheDirs& workspace_cache);

/// The configured mounts in order: skips agent mounts of agents that are not enabled,
/// browser-only mounts outside browser mode and missing optional sources; creates missing
/// sources marked `create`; refuses other missing sources, all of them in one error, before
/// anything is created (`MountSourcesMissing`, which names the homes of agents other than
/// `run_agent` as ones the user may also disable instead). Each host path is resolved first
/// and podman is given the resolved path. A host path that is, or passes through, a symbolic
/// link inside a writable area of the run (the read-write mounts already in `mounts`, the
/// read-write configured mounts, and `other_writable_areas`, such as the `--add-dir`
/// directories) is refused with `MountThroughLink` before anything is created: the sandbox
/// may have put the link there. Missing sources are created from their deepest existing
/// directory down, with mkdirat and O_NOFOLLOW, so a link appearing meanwhile is not followed.
/// The writable areas are made canonical through `paths`.
std::expected<void, PlanError> add_config_mounts(std::vector<PlanMount>& mounts, GuardRoots& roots,
                                                 const Config& config, bool browser, AgentKind run_agent,
                                                 CanonicalPaths& paths,
                                                 const std::vector<std::filesystem::path>& other_writable_areas = {});

/// The staged copies of a lockdown run, read-write ones also as write roots.
void add_lockdown_staging_mounts(const std::vector<StagingMount>& staging, std::vector<PlanMount>& mounts,
                                 GuardRoots& roots);

/// The `--add-dir` directories, canonical, each at its own path, read-write; a directory the
/// list already mounts at the same place is skipped. Resolved through `paths`.
std::expected<void, PlanError> add_extra_dir_mounts(const std::vector<std::filesystem::path>& directories,
                                                    std::vector<PlanMount>& mounts, GuardRoots& roots,
                                                    CanonicalPaths& paths);

/// The clipboard bridge's directory and shims; for pi also its extension, which the launch
/// command then loads with "-e".
void add_clipboard_mounts(const std::filesystem::path& clipboard_dir, AgentKind agent, std::vector<PlanMount>& mounts,
                          AgentLaunchCommand& launch);

/// The Node version launcher at `launcher` on the host, read-only in the container's first
/// search-path directory under its own name and each command it answers to.
void add_node_launcher_mounts(std::vector<PlanMount>& mounts, const std::filesystem::path& launcher);

/// The public half ("<private key>.pub") of a key at "/home/dev/.ssh/<name>.pub", read-only,
/// only when it is a non-empty regular file.
void add_ssh_public_key_mount(std::vector<PlanMount>& mounts, const std::filesystem::path& private_key,
                              std::string_view name);

/// Refuses a writable mount that contains or lies inside "agent-runtimes", "agent-downloads"
/// or "workspace-caches" of the cache directory, or one of `other_protected` (files or
/// directories, see `protected_config_paths`); the run's own pnpm store and cache mounts are
/// allowed. Paths are compared in their canonical forms, resolved through `paths`.
std::expected<void, PlanError> check_writable_mounts_against_state_dirs(
    const std::vector<PlanMount>& mounts, const std::filesystem::path& cache_dir,
    const std::optional<WorkspaceCacheDirs>& workspace_cache, CanonicalPaths& paths,
    const std::vector<std::filesystem::path>& other_protected = {});

/// The program's own places outside the cache directory that a writable mount would let the
/// sandbox rewrite: the configuration directory's "kiv" (the default configuration and the
/// trust store live there), the trust store's directory, the configuration file in use, the
/// sandbox gitconfig, and the two keys with their public halves. Canonical (through `paths`)
/// where they exist.
std::vector<std::filesystem::path> protected_config_paths(const Config& config, const HostFacts& facts,
                                                          CanonicalPaths& paths);

/// Refuses a mount whose host or container path holds ':', which podman's "-v" syntax would
/// split at; the message names the mount's source.
std::expected<void, PlanError> check_mount_paths_expressible(const std::vector<PlanMount>& mounts);

/// Creates, as the user, each mount point that podman would otherwise create on the host: a
/// mount's container path inside another read-write mount (the deepest that holds it) whose
/// host directory lacks it. Podman would make it, and any missing directory on the way, as
/// the container's root, an id of the user namespace that the user cannot remove. A directory
/// is made for a directory source, an empty file for anything else. Nothing is followed
/// through a link there: a link on the way fails with `MountPointUnavailable`, as does a
/// creation that fails. What exists already is left as it is.
std::expected<void, PlanError> create_nested_mount_points(const std::vector<PlanMount>& mounts);

/// Everything the mount steps read, taken from the plan under construction.
struct PlanMountInputs {
  AgentKind agent = AgentKind::shell;
  std::filesystem::path workspace_host;               ///< canonical working directory
  std::string workdir;                                ///< the working directory as the container sees it
  std::filesystem::path runtime_root;                 ///< root of the leased runtime generation
  std::optional<WorkspaceCacheDirs> workspace_cache;  ///< absent in a lockdown run
  std::vector<std::filesystem::path> git_dirs;        ///< git directories outside the workspace
  /// The git directories the census of the workspace found, by what they are, the shallow
  /// ones first, to protect with the repository's.
  std::vector<std::filesystem::path> found_git_directories;
  /// The ".git" files the walk of the workspace found, to hold read-only.
  std::vector<std::filesystem::path> found_git_files;
  /// The global and system git settings that name paths, asked ahead; asked here without.
  HostGitPathSettings* host_git_settings = nullptr;
  GitRepositoryFacts git;                             ///< what git said of the working directory
  std::vector<StagingMount> lockdown_mounts;
  std::vector<std::filesystem::path> add_dirs;
  ServiceEndpoints endpoints;  ///< empty in a lockdown run
  std::size_t op_payload_count = 0;
  RunSwitches switches;
  std::optional<std::filesystem::path> node_launcher;  ///< the host's copy of the Node version launcher
};

/// What the mount steps produce.
struct PlanMounts {
  std::vector<PlanMount> mounts;  ///< the workspace first
  GuardRoots roots;
  std::optional<WaylandSocket> wayland;  ///< the socket passed through, if any
  /// What the host looks at again after the run in the workspace's git metadata.
  std::shared_ptr<const GitMetadataWatch> git_metadata;
  /// The git directories and ".git" files found in the workspace that got no mount points of
  /// their own (`GitMetadataMounts::partly_protected`), for the run to name before it starts.
  std::vector<std::filesystem::path> partly_protected_git;
};

/// The most bytes the source paths of a run's mounts may take: runc passes the source of every
/// bind mount, each ended by a NUL, in one netlink attribute of at most 65535 bytes (its
/// 4-byte header and a closing NUL included), and podman adds mounts of its own (the
/// container's hosts, resolver and name files, named volumes' directories) that the plan does
/// not see.
inline constexpr std::size_t MOUNT_SOURCE_BYTES_LIMIT = 65535 - 4 - 1 - 8192;

/// The bytes `mounts`' source paths take as the container runtime passes them.
std::size_t mount_source_bytes(const std::vector<PlanMount>& mounts);

/// Runs the mount steps in order: workspace, caches and volumes, Wayland, git directories
/// with the read-only git metadata (`protect_git_metadata`), configured mounts, lockdown
/// staging, `--add-dir`, bridges and public keys, the Node version launcher, the hooks and
/// configuration files the git configuration names (`protect_git_config_targets`), the protected
/// storage check, the Node version store, the 1Password bootstrap, the refusal of paths podman cannot express and
/// of more mount source bytes than `MOUNT_SOURCE_BYTES_LIMIT` (where every git directory found in
/// the workspace fully mounted would take too much of it, as many as fit are, the shallow ones
/// first, and of the rest only their hooks and configuration: `partly_protected_git`; where even
/// that is too much, the run stops naming those kiv cannot protect), and last the mount points inside other writable mounts (`create_nested_mount_points`). May
/// append the pi clipboard extension to `launch`. Every host path is made canonical through
/// `paths`, which the plan shares between its steps.
std::expected<PlanMounts, PlanError> build_plan_mounts(const PlanMountInputs& inputs, const Config& config,
                                                       AgentLaunchCommand& launch, const HostFacts& facts,
                                                       CanonicalPaths& paths);

}  // namespace kiv
