#include "run/run_agent.h"

#include <csignal>
#include <optional>

#include <fmt/format.h>

#include "agents/agent_profile.h"
#include "bridges/listener_thread.h"
#include "git/repository.h"
#include "git_protection/git_metadata_guard.h"
#include "git_protection/linked_places.h"
#include "plan/build.h"
#include "plan/node_launcher.h"
#include "process/interruptible_waits.h"
#include "run/agent_installed.h"
#include "run/execute.h"
#include "run/guard_files.h"
#include "run/image_checks.h"
#include "run/killed_run_removal.h"
#include "run/plan_options.h"
#include "run/run_config.h"
#include "run/run_flags.h"
#include "run/sandbox_inputs.h"
#include "run/sandbox_stop.h"
#include "run/setid_protection.h"
#include "run/termination_signals.h"
#include "util/output.h"
#include "util/paths.h"
#include "util/private_run_file.h"
#include "util/progress.h"
#include "util/warnings.h"

namespace kiv {

PodmanHost run_podman_host() {
  PodmanHost podman = PodmanHost::real();
  podman.progress = print_progress_to_stderr;
  return podman;
}

RunWorkingDirectory RunWorkingDirectory::start() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  if (error) {
    return {std::unexpected(RunError::failure("cannot determine working directory: " + os_error_text(error.value()))),
            GitRepositoryQuery(GitRepositoryFacts{})};
  }
  return {path, GitRepositoryQuery::start(path)};
}

namespace {

/// The per-run file of the Node version launcher, before the run's process id.
constexpr std::string_view NODE_LAUNCHER_FILE_PREFIX = "kiv-node-runtime.";

RunResult<ServiceProviders::Location> service_location(const HostFacts& facts) {
  Warnings warnings;
  auto runtime = runtime_dir(facts, warnings);
  print_warnings(warnings);
  if (!runtime)
    return std::unexpected(RunError::failure("failed to prepare KIV runtime dir: " + runtime.error().display()));
  return ServiceProviders::Location{*runtime, facts.process_id};
}

/// The Node version launcher of an ordinary run, written for the container to mount under each
/// of its names ("kiv-node-runtime.<pid>" in the runtime directory, a program of the user's);
/// a lockdown run has none.
RunResult<std::optional<PrivateRunFile>> prepare_node_launcher(const RunArgs& args,
                                                               const ServiceProviders::Location& location) {
  std::optional<PrivateRunFile> launcher;
  if (args.lockdown) return launcher;
  auto written = write_private_run_file(location.runtime_dir, NODE_LAUNCHER_FILE_PREFIX, location.process_id,
                                        node_launcher_script(), 0700);
  if (!written) {
    return std::unexpected(RunError::failure("failed to prepare the Node launcher: " + written.error().display()));
  }
  launcher.emplace(std::move(*written));
  return launcher;
}

RunError interrupted_before_the_container(int signal_number) {
  return RunError::failure(fmt::format("interrupted by signal {} before the container started", signal_number));
}

RunResult<void> not_interrupted(const TerminationSignals& signals) {
  if (int signal_number = signals.received()) return std::unexpected(interrupted_before_the_container(signal_number));
  return {};
}

/// The run's steps in their order; the first failure ends it. `services` outlives the plan,
/// so the plan's runtime lease goes first and the services newest first after it.
RunResult<int> run_steps(const RunArgs& args, RunWorkingDirectory& here, const ServiceProviders& available,
                         const RunHost& host, const TerminationSignals& signals, HostServices& services) {
  // A killed run whose clean-up was cut short left its container behind, perhaps still at work
  // in the workspace: it goes before anything here looks at the workspace.
  take_over_abandoned_removals(host.podman, runtime_dir_path(host.facts), host.facts.process_id);
  // The census of the workspace's git repositories is taken before the plan, which protects
  // every git directory it finds (the guard compares against it after the run); its walk
  // starts now, beside what comes first.
  std::error_code unresolved;
  const std::filesystem::path workspace =
      here.path ? std::filesystem::canonical(*here.path, unresolved) : std::filesystem::path();
  // The user's global and the system configuration are looked at now, too (git is asked only
  // when their files may name a hook or an included file): the plan protects what they name.
  HostGitPathSettings host_git_settings(runtime_dir_path(host.facts) / "kiv-git-system-config");
  std::optional<GitCensusAhead> census_ahead;
  if (here.path) {
    census_ahead.emplace(unresolved ? *here.path : workspace, runtime_dir_path(host.facts), host.facts.process_id);
  }
  auto sources = check_run_flags(args);
  if (!sources) return std::unexpected(sources.error());
  auto config = load_run_config(args.agent, args.config_path, here.git);
  if (!config) return std::unexpected(config.error());
  const AgentProfile& profile = agent_profile(args.agent);
  refresh_image_build_context(*config);
  auto inputs = prepare_sandbox_inputs(args, profile, *config, available, host.facts, services);
  if (!inputs) return std::unexpected(inputs.error());
  if (auto calm = not_interrupted(signals); !calm) return std::unexpected(calm.error());
  auto location = service_location(host.facts);
  if (!location) return std::unexpected(location.error());
  services.leftovers.emplace(*location, host.podman);
  remove_stale_bridge_directories(*location, host.podman);
  if (auto started = start_host_services(args, *config, *location, available, host.facts, services); !started) {
    return std::unexpected(started.error());
  }
  if (auto calm = not_interrupted(signals); !calm) return std::unexpected(calm.error());
  if (!here.path) return std::unexpected(here.path.error());
  settle_killed_runs(location->runtime_dir, *here.path, location->process_id);
  settle_killed_run_leftovers(host.podman, location->runtime_dir, location->process_id);
  if (auto bootstrap = prepare_onepassword_bootstrap(sources->size(), location->runtime_dir, available, services);
      !bootstrap) {
    return std::unexpected(bootstrap.error());
  }
  auto node_launcher = prepare_node_launcher(args, *location);
  if (!node_launcher) return std::unexpected(node_launcher.error());
  RunPlanOptions options = make_plan_options(args, *config, std::move(*inputs), services, sources->size(),
                                             here.git.facts(), location->process_id);
  if (*node_launcher) options.node_launcher = (*node_launcher)->path();
  RecordedGitCensus census = census_ahead->take(git_census_roots(unresolved ? *here.path : workspace, here.git.facts()));
  // An index that would send the host's git somewhere without end, or that nobody can read, is
  // the user's to rebuild before a sandbox works on top of it.
  if (auto refused = index_problem_refusal(census.census)) return std::unexpected(RunError::failure(*refused));
  options.found_git_directories = found_git_directories(census.census);
  options.found_git_files = found_git_files(census.census);
  options.host_git_settings = &host_git_settings;
  auto plan = build_run_plan(*config, *here.path, args.agent, options, host.facts);
  if (!plan) return std::unexpected(RunError::failure(plan.error().display()));
  if (auto installed = check_agent_installed(args.agent, *plan); !installed) return std::unexpected(installed.error());
  auto image = check_guard_image(args, profile, host.podman, *plan);
  if (!image) return std::unexpected(image.error());
  if (auto calm = not_interrupted(signals); !calm) return std::unexpected(calm.error());
  SetidProtection setid =
      protect_setid_bits(*plan, args.root, location->runtime_dir, location->process_id, host.facts);
  GitMetadataGuard git_metadata(plan->git_metadata, plan->workspace_host, here.git.facts(),
                                sandbox_stop(*plan, host.podman, location->runtime_dir, location->process_id),
                                location->runtime_dir, location->process_id, std::move(census));
  // What the sandbox left is looked at while podman's watch of its container is cleaned up.
  PodmanHost podman = host.podman;
  podman.container_ended = [&git_metadata] { git_metadata.container_ended(); };
  podman.sockets_to_hold = copies_of_watched_listeners;
  auto exit_code = execute_run(podman, *plan, args.passthrough, *sources, available.fetch_onepassword_item, *image);
  // Whether or not the container started, what follows it must finish.
  end_interruptible_waits();
  setid.after_run(host.podman);
  git_metadata.after_run();
  return exit_code;
}

/// The exit code of a run that a termination signal ended: 128 + the signal for a request to
/// end (passed on to podman once the container runs), and for the terminal's interrupt that
/// stopped the run before the container started; a container that the terminal's interrupt
/// reached reports its own code.
std::optional<int> interrupted_exit_code(const TerminationSignals& signals, bool container_ran) {
  if (int requested = signals.requested()) return 128 + requested;
  if (signals.received() == SIGINT && !container_ran) return 128 + SIGINT;
  return std::nullopt;
}

}  // namespace

int run_agent(const RunArgs& args, RunWorkingDirectory here, const ServiceProviders& available, const RunHost& host) {
  TerminationSignals signals;
  HostServices services;
  auto exit_code = run_steps(args, here, available, host, signals, services);
  // The services' clean-up from here on must finish, whatever was noted.
  end_interruptible_waits();
  // A step that failed because a wait gave way says so in its own words; the signal is the cause.
  if (!exit_code && signals.received() != 0) {
    exit_code = std::unexpected(interrupted_before_the_container(signals.received()));
  }
  int code = 0;
  if (exit_code) {
    code = *exit_code;
  } else {
    if (exit_code.error().message) (void)write_stderr(fmt::format("error: {}\n", *exit_code.error().message));
    code = exit_code.error().exit_code;
  }
  if (auto interrupted = interrupted_exit_code(signals, exit_code.has_value())) code = *interrupted;
  return code;
}

}  // namespace kiv
