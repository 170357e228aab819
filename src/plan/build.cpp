/*
 * Turns a configuration, a working directory and the run's options into a complete container plan.
 * The options are normalised first, and the later steps read that copy, so a lockdown run cannot
 * pick up a bridge the caller filled in. The bootstrap, working directory and git checks come
 * before the workspace cache, the lease and the volume directories, and a failing step returns at
 * once as a PlanError. One path cache serves the working directory, git, workspace cache and mount
 * steps, and the runtime lease taken midway moves into the plan at the end.
 */
#include "plan/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include "git/repository.h"
#include "plan/agent_launch.h"
#include "plan/build_workdir.h"
#include "plan/entry_script.h"
#include "plan/workspace_cache.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<PlanError>;

/// The options as a run of this kind may use them: a lockdown run has no bridges, no
/// ssh-agent, no clipboard and no browser, whatever the caller filled in.
RunPlanOptions effective_options(const RunPlanOptions& options) {
  RunPlanOptions effective = options;
  if (effective.switches.lockdown) {
    // The 1Password bootstrap is the one service a lockdown run may keep.
    ServiceEndpoints kept;
    // Every other endpoint, the session ids included, falls back to its default when the kept set
    // replaces the caller's.
    kept.op_bootstrap_host_path = options.endpoints.op_bootstrap_host_path;
    effective.endpoints = std::move(kept);
    effective.clipboard_mode = ClipboardMode::off;
    effective.switches.browser = false;
  }
  // Applies to ordinary runs as well: without a clipboard directory the mode must not stay on,
  // since the switch derived below will be off.
  if (!effective.endpoints.clipboard_dir) effective.clipboard_mode = ClipboardMode::off;
  RunSwitches& switches = effective.switches;
  // The service switches are derived from the endpoints and overwrite what the caller set:
  // auth_proxy given as true without an auth_proxy_dir becomes false. This has to follow the
  // lockdown reset, which thereby turns all five off.
  switches.auth_proxy = effective.endpoints.auth_proxy_dir.has_value();
  switches.clipboard = effective.endpoints.clipboard_dir.has_value();
  switches.host_ui = effective.endpoints.host_ui_dir.has_value();
  switches.webview_relay = effective.endpoints.webview_relay_dir.has_value();
  switches.psp = effective.endpoints.psp_socket.has_value();
  return effective;
}

// Follows symbolic links, as stat does, so a link to a regular file passes. A directory, a socket
// or any stat failure gives false.
bool names_regular_file(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Needs the root of an already leased runtime, because the volume paths depend on it. Volumes that
// do not apply to the enabled agents are skipped, and the first directory that cannot be made ends
// the loop with its error.
std::expected<void, PlanError> create_host_directories(const Config& config, const fs::path& runtime_root) {
  if (auto made = ensure_mount_dir(config.cache_dir); !made) return made;
  for (const auto& volume : RUNTIME_VOLUMES) {
    if (!runtime_volume_applies(volume, config.enabled_agents)) continue;
    if (auto made = ensure_mount_dir(runtime_volume_path(config.cache_dir, runtime_root, volume.name)); !made) {
      return made;
    }
  }
  return ensure_mount_dir(config.cache_dir / "mise");
}

// Expects the normalised options. The host git settings are handed on as a pointer, so the object
// behind it must live until the mounts are built.
PlanMountInputs mount_inputs(AgentKind agent, const RunPlanOptions& options, const ResolvedWorkdir& workdir,
                             const fs::path& runtime_root, const std::optional<WorkspaceCacheDirs>& workspace_cache,
                             std::vector<fs::path> git_dirs) {
  PlanMountInputs inputs;
  inputs.agent = agent;
  inputs.workspace_host = workdir.workspace_host;
  inputs.workdir = workdir.workdir;
  inputs.runtime_root = runtime_root;
  inputs.workspace_cache = workspace_cache;
  inputs.git_dirs = std::move(git_dirs);
  inputs.git = options.git;
  inputs.found_git_directories = options.found_git_directories;
  inputs.found_git_files = options.found_git_files;
  inputs.host_git_settings = options.host_git_settings;
  inputs.lockdown_mounts = options.lockdown_mounts;
  inputs.add_dirs = options.add_dirs;
  inputs.endpoints = options.endpoints;
  inputs.op_payload_count = options.op_payload_count;
  inputs.switches = options.switches;
  inputs.node_launcher = options.node_launcher;
  return inputs;
}

// Takes the finished mounts because the guard roots and the Wayland display are known only once
// those are built.
ContainerEnvInputs env_inputs(const RunPlanOptions& options, const AgentLaunchCommand& launch,
                              const PlanMounts& mounts) {
  ContainerEnvInputs inputs;
  inputs.launch_env = launch.env;
  inputs.host_ui_session_id = options.endpoints.host_ui_session_id;
  inputs.psp_session_id = options.endpoints.psp_session_id;
  inputs.roots = mounts.roots;
  inputs.env_assignments = options.env_assignments;
  if (mounts.wayland) inputs.wayland_display = mounts.wayland->display;
  // The normalising step clears the endpoints but not the secrets, so this is where a lockdown run
  // loses them. The command-line assignments above stay in both kinds of run.
  inputs.secrets = options.switches.lockdown ? ResolvedSecrets{} : options.secrets;
  inputs.clipboard_mode = options.clipboard_mode;
  inputs.switches = options.switches;
  return inputs;
}

EntryScriptInputs entry_inputs(const Config& config, const RunPlanOptions& options, AgentLaunchCommand launch) {
  EntryScriptInputs inputs;
  inputs.bootstrap_path = options.op_bootstrap_container_path;
  inputs.payload_count = options.op_payload_count;
  inputs.boot_dirs = config.container_boot_dirs;
  inputs.launch = std::move(launch);
  inputs.browser_enabled = config.browser.enabled;
  // The port of the browser that was started wins; the configured port is only the fallback.
  inputs.browser_debug_port = options.browser_debug_port.value_or(config.browser.debug_port);
  inputs.switches = options.switches;
  return inputs;
}

}  // namespace

// Checks in both directions: a count of zero requires both paths to be absent, a positive count
// requires both to be present. With a count of 2, the right container path and no host path, the
// result is PayloadsWithoutBootstrap.
std::expected<void, PlanError> check_bootstrap_options(const RunPlanOptions& options) {
  if (options.op_payload_count == 0) {
    if (options.op_bootstrap_container_path || options.endpoints.op_bootstrap_host_path) {
      return Failure(PlanError{PlanError::BootstrapWithoutPayloads{}});
    }
    return {};
  }
  // An empty optional compares unequal to the constant, so a missing container path is reported
  // here too.
  if (options.op_bootstrap_container_path != OP_BOOTSTRAP_CONTAINER_PATH) {
    return Failure(PlanError{PlanError::BootstrapOutsideRuntimeMount{}});
  }
  if (!options.endpoints.op_bootstrap_host_path) return Failure(PlanError{PlanError::PayloadsWithoutBootstrap{}});
  if (!names_regular_file(*options.endpoints.op_bootstrap_host_path)) {
    return Failure(PlanError{PlanError::BootstrapAssetMissing{*options.endpoints.op_bootstrap_host_path}});
  }
  return {};
}

std::expected<RunPlan, PlanError> build_run_plan(const Config& config, const fs::path& working_dir, AgentKind agent,
                                                 const RunPlanOptions& given_options, const HostFacts& facts) {
  const RunPlanOptions options = effective_options(given_options);
  const bool lockdown = options.switches.lockdown;

  if (auto checked = check_bootstrap_options(options); !checked) return Failure(checked.error());
  AgentLaunchCommand launch = build_agent_launch_command(agent, config.browser.pi_skill_path, options.switches.guards,
                                                         options.switches.root, lockdown);

  // The plan's steps resolve many host paths below the same few directories.
  CanonicalPaths paths;
  auto workdir = resolve_workdir(working_dir, paths);
  if (!workdir) return Failure(workdir.error());
  std::string container_name = make_container_name(
      workspace_slug(container_name_base(workdir->workspace_host, options.git)), facts.now(), facts.process_id);
  // Checked before anything is created in a git directory (the workspace identity): a
  // rewritten ".git" must not lead the run, or its files, into another repository.
  auto git_dirs = git_dir_mounts(options.git, workdir->workspace_host, paths);
  if (!git_dirs) {
    const ForeignGitDirectory& foreign = git_dirs.error();
    return Failure(
        PlanError{PlanError::ForeignGitDirectory{foreign.workspace, foreign.directory, foreign.outside_common}});
  }

  // Stays empty in a lockdown run, which gets no workspace cache.
  std::optional<WorkspaceCacheDirs> workspace_cache;
  if (!lockdown) {
    auto resolved = resolve_workspace_cache(config.cache_dir, workdir->workspace_host, options.git, paths);
    if (!resolved)
      return Failure(PlanError{PlanError::CreateDir{resolved.error().path, resolved.error().cause.message}});
    workspace_cache = std::move(*resolved);
  }

  // Taken in lockdown runs too, and before the volume directories, since the lease decides which
  // root they belong to. An earlier return below drops the local lease.
  auto lease = acquire_runtime_lease(config.cache_dir);
  if (!lease) return Failure(PlanError{PlanError::RuntimeSelection{lease.error().message}});
  // This may refer into the leased object, so the lease has to stay alive up to the last use of
  // the root.
  const fs::path& runtime_root = (*lease)->root();

  if (!lockdown) {
    if (auto made = create_host_directories(config, runtime_root); !made) return Failure(made.error());
  }

  auto mounts =
      build_plan_mounts(mount_inputs(agent, options, *workdir, runtime_root, workspace_cache, std::move(*git_dirs)),
                        config, launch, facts, paths);
  if (!mounts) return Failure(mounts.error());

  ContainerEnv env = build_container_env(config, env_inputs(options, launch, *mounts), facts);
  // Comes after the command-line values were applied, so a pair added here wins over an --env
  // assignment of the same name.
  add_plan_env_pairs(env.env, config, workdir->workdir, runtime_root, lockdown);

  RunPlan plan;
  plan.network = network_mode(options.switches.browser, lockdown);
  // The launch command is moved away here; the mounts and the environment read it and must
  // therefore be built earlier.
  plan.entry_script = build_entry_script(entry_inputs(config, options, std::move(launch)));
  plan.image = config.image;
  plan.containerfile = config.containerfile;
  plan.extra_dnf_packages = config.extra_dnf_packages;
  plan.tool_downloads = config.tool_downloads;
  plan.security = select_podman_security(lockdown, options.switches.root);
  plan.container_name = std::move(container_name);
  plan.workspace_host = workdir->workspace_host;
  plan.workdir = workdir->workdir;
  plan.mounts = std::move(mounts->mounts);
  plan.env = std::move(env);
  plan.container_boot_dirs = config.container_boot_dirs;
  plan.op_bootstrap_container_path = options.op_bootstrap_container_path;
  plan.op_payload_count = options.op_payload_count;
  plan.runtime_lease = std::move(*lease);
  plan.git_metadata = std::move(mounts->git_metadata);
  plan.partly_protected_git = std::move(mounts->partly_protected_git);
  return plan;
}

}  // namespace kiv
