#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/runtime_store.h"
#include "agents/agent_kind.h"
#include "config/config.h"
#include "git/repository.h"
#include "plan/build_env.h"
#include "plan/build_error.h"
#include "plan/build_mounts.h"
#include "plan/podman_security.h"
#include "plan/run_switches.h"
#include "plan/service_endpoints.h"
#include "sandbox_tools/tool_download_lock.h"
#include "util/paths.h"

namespace kiv {

/// What the run's host-side services set up, handed to `build_run_plan`. Optional paths are
/// absent when the service did not start. In a lockdown run the endpoints, the clipboard
/// mode and the ssh-agent socket are ignored and the browser counts as off.
struct RunPlanOptions {
  ServiceEndpoints endpoints;
  std::optional<std::string> op_bootstrap_container_path;
  /// The staged copies of a lockdown run; empty otherwise.
  std::vector<StagingMount> lockdown_mounts;
  /// `--add-dir` directories as typed.
  std::vector<std::filesystem::path> add_dirs;
  /// `--env` assignments in command-line order.
  std::vector<EnvPair> env_assignments;
  /// Number of 1Password payload descriptors podman passes on (0 without `--op-secret-set`).
  std::size_t op_payload_count = 0;
  ResolvedSecrets secrets;
  ClipboardMode clipboard_mode = ClipboardMode::off;
  /// The run's switches; the service switches are set by `build_run_plan` from `endpoints`.
  RunSwitches switches;
  /// The DevTools port of the browser the run started; nothing without one.
  std::optional<std::uint16_t> browser_debug_port;
  /// What git says about the working directory, asked once by the run.
  GitRepositoryFacts git;
  /// The git directories the run's census found in the workspace, by what they are
  /// (`found_git_directories`), protected as the repository's own are.
  std::vector<std::filesystem::path> found_git_directories;
  /// The ".git" files the run's walk found in the workspace, held read-only.
  std::vector<std::filesystem::path> found_git_files;
  /// The user's global and the system git configuration's settings that name paths, asked
  /// ahead by the run; asked by the plan without.
  HostGitPathSettings* host_git_settings = nullptr;
  /// The Node version launcher the host wrote for an ordinary run; nothing: none is mounted.
  std::optional<std::filesystem::path> node_launcher;
};

/// Everything podman needs for one run. Holding it keeps the runtime generation leased.
struct RunPlan {
  std::string image;
  std::filesystem::path containerfile;
  std::vector<std::string> extra_dnf_packages;
  std::vector<LockedToolDownload> tool_downloads;
  std::string container_name;
  std::filesystem::path workspace_host;  ///< canonical working directory
  std::string workdir;                   ///< podman's "-w"
  std::vector<PlanMount> mounts;         ///< the workspace first
  ContainerEnv env;
  PodmanSecurity security;
  std::string network;
  std::vector<std::string> container_boot_dirs;
  std::string entry_script;
  std::optional<std::string> op_bootstrap_container_path;
  std::shared_ptr<const RuntimeLease> runtime_lease;
  std::size_t op_payload_count = 0;
  /// The workspace's git metadata as the run found it, to look at again after the run.
  std::shared_ptr<const GitMetadataWatch> git_metadata;
  /// The git repositories of the workspace protected only in part (`PlanMounts`).
  std::vector<std::filesystem::path> partly_protected_git;
};

/// Builds the plan of one run of `agent` in `working_dir`; the environment (Wayland,
/// `[sandbox].passthrough_env`), the clock and the process id come from `facts`. Creates the
/// cache directory, the workspace cache, the runtime volume directories and configured mount
/// sources marked `create`, and leases the selected runtime generation for as long as the
/// plan lives. The first failing step ends the build; what earlier steps created stays.
std::expected<RunPlan, PlanError> build_run_plan(const Config& config, const std::filesystem::path& working_dir,
                                                 AgentKind agent, const RunPlanOptions& options,
                                                 const HostFacts& facts = HostFacts::real());

/// The 1Password options checked: payloads need the bootstrap at its runtime mount and an
/// existing regular file behind it; a bootstrap path needs payloads.
std::expected<void, PlanError> check_bootstrap_options(const RunPlanOptions& options);

}  // namespace kiv
