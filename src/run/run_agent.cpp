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
#include "podman/container_watch.h"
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
#include "run/warden/warden.h"
#include "util/directory_fd.h"
#include "util/life_file.h"
#include "util/notice_journal.h"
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

/// The run's life file (`LifeFile`), held before the run writes any other record and until
/// it has removed the last: what a killed run leaves is known by it to be a dead run's, whoever
/// has its process id since.
RunResult<LifeFile> hold_run_life(const HostFacts& facts) {
  auto runtime = runtime_dir(facts);
  if (!runtime) {
    return std::unexpected(RunError::failure("failed to prepare KIV runtime dir: " + runtime.error().display()));
  }
  auto held = LifeFile::hold(*runtime, facts.process_id);
  if (!held) return std::unexpected(RunError::failure("failed to hold the run's life file: " + held.error().display()));
  return std::move(*held);
}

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

/// Starts the run's warden (`RunHost::warden_program`, else this program) for the container
/// files of this process in the runtime directory.
RunResult<std::unique_ptr<Warden>> start_warden(const RunHost& host) {
  std::optional<std::filesystem::path> program = host.warden_program ? host.warden_program : hidden_entry_program();
  if (!program) return std::unexpected(RunError::failure("kiv cannot start its warden: this program is not kiv"));
  auto warden = Warden::start(*program, container_files_directory(runtime_dir_path(host.facts), host.facts.process_id));
  if (!warden) return std::unexpected(RunError::failure("kiv could not start its warden: " + warden.error().display()));
  return std::move(*warden);
}

/// What the warden of a run is told to watch, and the descriptors that go with it (held in
/// `holding` until they are sent).
struct WardenCharge {
  WardenBrief brief;
  std::vector<int> descriptors;
  std::vector<UniqueFd> holding;
};

WardenCharge warden_charge(const RunPlan& plan, const PodmanHost& podman, const GitRepositoryFacts& git,
                           const RecordedGitCensus* census, const std::filesystem::path& runtime_dir,
                           std::uint32_t process_id) {
  WardenCharge charge;
  WardenBrief& brief = charge.brief;
  brief.podman = resolve_program(podman.program).value_or(podman.program);
  brief.container = plan.container_name;
  brief.runtime_directory = runtime_dir;
  brief.process_id = process_id;
  if (census) {
    brief.workspace = census->census.roots.workspace;
    brief.census_kept = census->matches_cache;
  }
  if (const GitMetadataWatch* watch = plan.git_metadata.get()) {
    brief.common = watch->common;
    for (const GitMetadataWatch::Directory& directory : watch->directories) {
      brief.directories.push_back({directory.path, directory.absent, static_cast<bool>(directory.fd)});
      if (directory.fd) charge.descriptors.push_back(directory.fd.get());
    }
  }
  // The repository whose index the host's git reads first, when the workspace lies in its work tree.
  std::error_code error;
  const std::filesystem::path top = census && git.inside_work_tree && git.top_level
                                        ? std::filesystem::canonical(*git.top_level, error)
                                        : std::filesystem::path();
  if (!top.empty() && !error && git.git_dir && path_within(census->census.roots.workspace, top)) {
    if (auto work_tree = open_directory_at(AT_FDCWD, top.c_str())) {
      brief.index = WardenBrief::Index{top, *git.git_dir, census->census.roots.workspace};
      charge.descriptors.push_back(work_tree->get());
      charge.holding.push_back(std::move(*work_tree));
    }
  }
  // Held by the warden until it has ended the container's processes, should kiv die: a sandbox
  // that waits for them to refuse connections is gone before they do.
  for (UniqueFd& socket : copies_of_watched_listeners()) {
    charge.descriptors.push_back(socket.get());
    charge.holding.push_back(std::move(socket));
    ++brief.held_sockets;
  }
  return charge;
}

/// Once the run's warden is lost after podman was started for the container (`WardenLost`):
/// nothing watches the workspace's git directories any more, so the sandbox goes at once
/// (`end_unwatched_sandbox`), and the user hears what became of it. The run's error when
/// podman was ended before its container ran.
std::optional<std::string> end_sandbox_without_warden(const PodmanHost& podman, const std::string& container,
                                                      const std::filesystem::path& files, const WardenLoss& loss,
                                                      int podman_process) {
  const UnwatchedEnd end = end_unwatched_sandbox(podman, container, files, podman_process);
  if (end.podman_killed && !end.processes_stopped) return loss.not_started();
  const std::string warden = fmt::format("kiv's warden (process {}) {}", loss.pid, loss.what());
  if (end.podman_killed) {
    return fmt::format("{} as the container started; kiv stopped the container and podman", warden);
  }
  if (end.processes_stopped) {
    warn(fmt::format("{} while the sandbox ran; kiv stopped the sandbox", warden));
  } else {
    warn(fmt::format("{}; kiv looks after the run itself", warden));
  }
  return std::nullopt;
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
  // in the workspace: it goes before anything here looks at the workspace, and this run never
  // starts beside one that nothing watches.
  if (auto taken = take_over_abandoned_removals(host.podman, runtime_dir_path(host.facts), host.facts.process_id);
      !taken) {
    return std::unexpected(RunError::failure(taken.error().display()));
  }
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
  // The warden starts now, beside the rest of the preparation: it watches before the container
  // starts, and outlives this program should it be killed.
  auto warden = start_warden(host);
  if (!warden) return std::unexpected(warden.error());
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
  print_warnings(settle_killed_runs(location->runtime_dir, *here.path, location->process_id));
  settle_killed_run_leftovers(host.podman, location->runtime_dir, location->process_id);
  if (auto runtime = open_directory_at(AT_FDCWD, location->runtime_dir.c_str())) {
    (void)remove_settled_life_files(runtime->get());
  }
  if (auto bootstrap = prepare_onepassword_bootstrap(sources->size(), location->runtime_dir, available, services);
      !bootstrap) {
    return std::unexpected(bootstrap.error());
  }
  auto node_launcher = prepare_node_launcher(args, *location);
  if (!node_launcher) return std::unexpected(node_launcher.error());
  RunPlanOptions options = make_plan_options(args, *config, std::move(*inputs), services, sources->size(),
                                             here.git.facts(), location->process_id);
  if (*node_launcher) options.node_launcher = (*node_launcher)->path();
  RecordedGitCensus census =
      census_ahead->take(git_census_roots(unresolved ? *here.path : workspace, here.git.facts()));
  // An index that would send the host's git somewhere without end is written again without
  // that entry; one kiv cannot write again, or that nobody can read, is the user's to look at
  // before a sandbox works on top of it.
  print_warnings(settle_indexes_before_run(census, location->runtime_dir, location->process_id));
  if (auto refused = index_problem_refusal(census.census)) return std::unexpected(RunError::failure(*refused));
  options.found_git_directories = found_git_directories(census.census);
  options.found_git_files = found_git_files(census.census);
  options.host_git_settings = &host_git_settings;
  auto plan = build_run_plan(*config, *here.path, args.agent, options, host.facts);
  if (!plan) return std::unexpected(RunError::failure(plan.error().display()));
  if (!plan->partly_protected_git.empty()) warn(partly_protected_warning(plan->partly_protected_git));
  if (auto installed = check_agent_installed(args.agent, *plan); !installed) return std::unexpected(installed.error());
  auto image = check_guard_image(args, profile, host.podman, *plan);
  if (!image) return std::unexpected(image.error());
  if (auto calm = not_interrupted(signals); !calm) return std::unexpected(calm.error());
  SetidProtection setid = protect_setid_bits(*plan, args.root, location->runtime_dir, location->process_id, host.facts);
  const RecordedGitCensus* before = here.path ? &census : nullptr;
  GitRunRecords records(plan->git_metadata.get(), before ? before->census.roots.workspace : std::filesystem::path(),
                        census.record, location->runtime_dir, location->process_id);
  WardenCharge charge =
      warden_charge(*plan, host.podman, here.git.facts(), before, location->runtime_dir, location->process_id);
  const pid_t warden_pid = (*warden)->pid();
  auto watching = (*warden)->brief(charge.brief, charge.descriptors, census.record.pieces(),
                                   [podman = host.podman, container = plan->container_name,
                                    files = container_files_directory(location->runtime_dir, location->process_id)](
                                       const WardenLoss& loss, int podman_process) {
                                     return end_sandbox_without_warden(podman, container, files, loss, podman_process);
                                   });
  if (!watching) return std::unexpected(RunError::failure(watching.error().display()));
  charge.holding.clear();
  PodmanHost podman = host.podman;
  podman.container_ended = [&warden] { (*warden)->container_ended(); };
  podman.run_removal = warden_pid;
  // The container starts only while the warden watches, and a podman that its loss ended is
  // the run's end.
  podman.start_container = [&warden](const std::function<Result<Child>()>& spawn) {
    return (*warden)->start_container(spawn);
  };
  podman.podman_ended_by_run = [&warden] { return (*warden)->podman_ended_by_loss(); };
  auto exit_code = execute_run(podman, *plan, args.passthrough, *sources, available.fetch_onepassword_item, *image);
  // Whether or not the container started, what follows it must finish.
  end_interruptible_waits();
  setid.after_run(host.podman);
  Warnings look = (*warden)->after_run();
  auto runtime = open_directory_at(AT_FDCWD, location->runtime_dir.c_str());
  if ((*warden)->lost()) {
    // The look after the run is this program's, then, and so are the container's files, which
    // the warden removes last. What the warden said and kiv did not hear, and what it set aside
    // (named then, not again), its journal keeps.
    const std::optional<RunNotices> notices =
        runtime ? read_notice_journal(runtime->get(), location->process_id) : std::nullopt;
    if (notices) print_warnings(notices->unheard((*warden)->last_heard()));
    if (before) {
      look = look_after_git_run(
          plan->git_metadata.get(), before->census, before->matches_cache, location->runtime_dir, location->process_id,
          notices ? notices->set_aside : std::vector<std::filesystem::path>(), {}, before->helpers.get());
    }
    // One event, one warning: what the warden said is not said again.
    if (notices) std::erase_if(look.lines, [&](const std::string& line) { return notices->said(line); });
    (void)remove_tree(container_files_directory(location->runtime_dir, location->process_id));
  }
  print_warnings(look);
  if (runtime) remove_notice_journal(runtime->get(), location->process_id);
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
  // Held first and let go last: the services' directories are records of the run too.
  RunResult<LifeFile> life = hold_run_life(host.facts);
  HostServices services;
  auto exit_code = life ? run_steps(args, here, available, host, signals, services)
                        : RunResult<int>(std::unexpected(life.error()));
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
