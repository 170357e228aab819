/*
 * Carries out one agent update, from checking the sandbox image to telling the user how to try the
 * result. The outer command binds the real operations and turns the outcome into an exit status;
 * the inner one owns the running update and decides what becomes of the candidate after a failure.
 * Between them update_agent_runtimes prepares the candidate, installs into it in one container,
 * verifies and inventories it in a second, publishes it and cleans up. Signals are only noted, so
 * the steps ask for them at the points where nothing further may start.
 */
#include "cmd/update_agents/update_agents.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agent_runtime/agent_install_script.h"
#include "agent_runtime/runtime_manifest.h"
#include "agent_runtime/runtime_publish.h"
#include "cmd/command_support.h"
#include "cmd/update_agents/opencode_recovery.h"
#include "cmd/update_agents/runtime_cleanup.h"
#include "cmd/update_agents/runtime_inventory.h"
#include "cmd/update_agents/runtime_references.h"
#include "cmd/update_agents/update_agents_script.h"
#include "cmd/update_agents/update_containers.h"
#include "cmd/update_agents/update_directory.h"
#include "process/child_process.h"
#include "process/interruptible_waits.h"
#include "sandbox_tools/release_resolution.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/owned_directory.h"
#include "util/unique_fd.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

using Kind = UpdateAgentsError::Kind;
using Outcome = std::expected<void, UpdateAgentsError>;

/// An inventory of tens of thousands of entries stays far below this.
constexpr std::size_t max_inventory_bytes = 256 * 1024 * 1024;

std::unexpected<UpdateAgentsError> failure(Kind kind, std::string text) {
  return std::unexpected(UpdateAgentsError{kind, std::move(text)});
}

// The signal number travels with the error, so that the outer command can still report an
// interrupt that only the container's terminal saw.
std::unexpected<UpdateAgentsError> interrupted(int signal_number) {
  return std::unexpected(UpdateAgentsError{Kind::interrupted, interruption_error(signal_number).message, signal_number});
}

/// Fails once a termination signal was noted: nothing more is to start.
Outcome not_interrupted() {
  if (const int signal_number = command_interrupted(); signal_number != 0) return interrupted(signal_number);
  return {};
}

/// Whether the terminal's interrupt ended a container attached to the terminal: it reaches the
/// container's own terminal, not this program, and the container's shell ends with 128 +
/// SIGINT.
bool interrupted_at_the_terminal(const ExitStatus& status, const UpdateAgentsOperations& operations) {
  // SIGINT is 2, so the code looked for is 130. Without an attached terminal, 130 is treated as an
  // ordinary failure of the container.
  return operations.terminal == ContainerTerminal::attached && status.exited && status.code == 128 + SIGINT;
}

/// The pi package to install: the configured one, except that the legacy package and the
/// default package follow the package the provider lock pins for pi.
struct PiPackage {
  std::string configured;
  // Goes into the install script and the runtime request; the configured name is kept beside it
  // only to tell the user when the two differ.
  std::string resolved;
};

// The option goes before the configuration. A legacy name first becomes the default package, which
// may then become the package in the provider lock, so the two replacements must run in this
// order.
PiPackage resolve_pi_package(const Config& config, const UpdateAgentsOptions& options) {
  PiPackage pi;
  pi.configured = options.pi_spec.value_or(config.pi_spec);
  pi.resolved = pi.configured == legacy_pi_package ? std::string(default_pi_package) : pi.configured;
  // Any other package was chosen on purpose and is installed as given, whatever the lock pins.
  if (pi.resolved == default_pi_package) {
    auto entry = std::find_if(config.agent_providers.begin(), config.agent_providers.end(),
                              [](const LockedAgentProvider& locked) { return locked.agent == AgentKind::pi; });
    if (entry != config.agent_providers.end()) {
      // A lock entry of another provider kind has no pnpm package to offer, so the default stays.
      if (const auto* pnpm = std::get_if<PnpmProvider>(&entry->provider)) pi.resolved = pnpm->package;
    }
  }
  return pi;
}

void print_cleanup_report(const CleanupReport& report, const UpdateAgentsOperations& operations) {
  for (const fs::path& path : report.removed) operations.print(fmt::format("  cleaned: {}\n", escaped_path(path)));
  for (const fs::path& path : report.kept) operations.print(fmt::format("  kept: {}\n", escaped_path(path)));
}

/// Removes the candidate of an update cut short, unless it was published (promotion removes
/// its install marker; an unchanged candidate is gone already).
void remove_interrupted_candidate(const RuntimeUpdate& update, const UpdateAgentsOperations& operations) {
  struct stat status {};
  // Any failure to inspect the marker, not just a missing one, leaves the candidate in place: it
  // is removed only when the marker is seen to exist.
  if (lstat((update.candidate() / installing_marker_name).c_str(), &status) != 0) return;
  // No lease or container is looked at first, as the candidate belongs to this update alone and
  // its marker shows it was not promoted.
  if (auto removed = remove_tree(update.candidate()); !removed) {
    operations.print_error(fmt::format(
        "warning: agent update failed and incomplete-runtime cleanup did not complete: {}\n", removed.error().message));
    return;
  }
  print_cleanup_report(CleanupReport{{update.candidate()}, {}}, operations);
}

void print_runtime_usage(const std::vector<RuntimeUsage>& usages, const UpdateAgentsOperations& operations) {
  if (usages.empty()) {
    operations.print("No existing containers reference runtime directories in this cache.\n");
    return;
  }
  for (const RuntimeUsage& usage : usages) {
    // A container that mounts two generations gets two lines, one for each root it holds.
    for (const fs::path& root : usage.roots) {
      operations.print(fmt::format("  retained: {} \u2014 {} ({})\n", escaped_path(root),
                                   escaped_text(usage.container.name), escaped_text(usage.container.state.status)));
    }
  }
}

/// The OpenCode release for this update, when opencode is enabled.
std::expected<std::optional<ToolDownloadSource>, UpdateAgentsError> pin_opencode(
    const Config& config, std::uint32_t minimum_release_age, const UpdateAgentsOperations& operations) {
  // Without opencode nothing is resolved, so such an update does not depend on the release lookup.
  if (!config.enables(AgentKind::opencode)) return std::optional<ToolDownloadSource>();
  auto entry = std::find_if(config.agent_providers.begin(), config.agent_providers.end(),
                            [](const LockedAgentProvider& locked) { return locked.agent == AgentKind::opencode; });
  const auto* release =
      entry == config.agent_providers.end() ? nullptr : std::get_if<GithubReleaseProvider>(&entry->provider);
  // Covers both a missing lock entry and one that is not a GitHub release; the text is the agent's
  // name, which display() puts into its sentence.
  if (release == nullptr) return failure(Kind::missing_provider, "opencode");
  auto pinned = operations.resolve_github_release(release->source, minimum_release_age);
  if (!pinned) return failure(Kind::release_resolution, pinned.error());
  return std::optional<ToolDownloadSource>(std::move(*pinned));
}

void print_summary(const Config& config, const PiPackage& pi, std::uint32_t minimum_release_age,
                   const std::optional<ToolDownloadSource>& opencode, const UpdateAgentsOperations& operations) {
  operations.print("Checking agent updates in an isolated runtime candidate...\n");
  const std::string enabled = format_enabled_agent_list(config.enabled_agents);
  operations.print(fmt::format("  enabled: {}\n", enabled.empty() ? "none (shell only)" : enabled));
  std::vector<AgentKind> omitted;
  // Shell is not in this list, as it has nothing to install and so cannot be omitted.
  for (AgentKind agent : {AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini, AgentKind::opencode}) {
    if (!config.enables(agent)) omitted.push_back(agent);
  }
  if (!omitted.empty()) {
    operations.print(fmt::format("  omitted from new generation: {}\n", format_enabled_agent_list(omitted)));
  }
  if (pi.resolved != pi.configured) {
    operations.print(fmt::format("  PI spec: {} (resolved from {})\n", pi.resolved, pi.configured));
  } else {
    operations.print(fmt::format("  PI spec: {}\n", pi.resolved));
  }
  operations.print(fmt::format("  minimum release age: {} minutes\n", minimum_release_age));
  if (opencode) operations.print(fmt::format("  OpenCode release: v{}\n", opencode->version));
}

/// The inventory the verification container left: a regular file, never through a link the
/// container may have put there, and of bounded size.
Result<std::string> read_inventory(const fs::path& directory) {
  // Opening the directory first ties the read to that directory: the inventory is looked up
  // relative to the descriptor, not through the path again.
  UniqueFd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return os_failure(errno);
  auto content = read_regular_file_at(parent.get(), runtime_inventory_file_name, max_inventory_bytes);
  if (!content) return fail("{}: {}", runtime_inventory_file_name, content.error().display());
  return content;
}

// The host makes these before the containers start, since the candidate is mounted into them. A
// directory that exists already is no error, and the first failure ends the update.
Outcome create_candidate_directories(const RuntimeUpdate& update) {
  for (std::string_view name : {"pnpm-home", "codex-install", "opencode-install", "claude-install", "npm-global"}) {
    const fs::path directory = update.candidate() / name;
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
      return failure(Kind::host_directory,
                     fmt::format("{}: {}", escaped_path(directory), os_error_text(error.value())));
  }
  return {};
}

void print_publication(const PublishOutcome& outcome, const RuntimeUpdate& update,
                       const UpdateAgentsOperations& operations) {
  // The other outcome means that the candidate matched what is selected already, so no new path is
  // announced.
  if (const auto* published = std::get_if<PublishPublished>(&outcome)) {
    operations.print(fmt::format("\nDone. New sandboxes will use {}.\n", escaped_path(update.candidate())));
    operations.print(fmt::format("Shared {} unchanged files ({} bytes of file content).\n", published->shared.files,
                                 published->shared.bytes));
  } else {
    operations.print("\nAlready up to date. Current and previous generations are unchanged.\n");
  }
  operations.print("Existing sandboxes keep their runtimes; latest, previous, and in-use generations are retained.\n");
}

}  // namespace

// What `text` holds depends on the kind: an agent name for a missing provider, a complete message
// for an interruption, and a cause to follow the prefix for the others.
std::string UpdateAgentsError::display() const {
  switch (kind) {
    case Kind::host_directory: return "failed to create host directory: " + text;
    case Kind::missing_provider:
      return "enabled agent '" + text + "' has no provider; run `kiv tools` to save the agent catalog";
    case Kind::opencode_recovery: return "failed to recover OpenCode update: " + text;
    case Kind::release_resolution: return "failed to resolve agent release: " + text;
    case Kind::install_failed: return "agent install failed: " + text;
    case Kind::publish_failed: return "could not publish runtime: " + text;
    case Kind::interrupted: return text;
  }
  // Reached only by a value outside the enumeration; the switch returns for each named kind.
  return text;
}

// Binds the operations to the real podman, network, terminal and process. The update code reaches
// these only through the structure, so a caller can put others in their place.
UpdateAgentsOperations UpdateAgentsOperations::available() {
  UpdateAgentsOperations operations;
  operations.podman = PodmanHost::real();
  operations.resolve_github_release = [](const GitHubReleaseSource& source, std::uint32_t minimum_age_minutes)
      -> std::expected<ToolDownloadSource, std::string> {
    // The qualification matters: inside this class the plain name means the member being assigned,
    // not the function.
    auto pinned = kiv::resolve_github_release(source, minimum_age_minutes);
    if (!pinned) return std::unexpected(pinned.error().display());
    return std::move(*pinned);
  };
  std::error_code error;
  operations.temporary_directory = fs::temp_directory_path(error);
  if (error) operations.temporary_directory = "/tmp";
  operations.process_id = getpid();
  // Both ends must be terminals; with input or output redirected the containers run without one.
  operations.terminal =
      isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1 ? ContainerTerminal::attached : ContainerTerminal::none;
  // The result of the write is dropped, so output that cannot be written does not turn an update
  // into a failed one.
  operations.print = [](std::string_view text) { (void)write_stdout(text); };
  operations.print_error = [](std::string_view text) { (void)write_stderr(text); };
  return operations;
}

// The command takes no arguments beyond those for the configuration; a parse error is passed on as
// it is.
Parsed<UpdateAgentsCommand> parse_update_agents_args(ArgumentStream& rest) {
  auto config_path = parse_config_only_args(rest);
  if (auto* failure = std::get_if<ParseError>(&config_path)) return *failure;
  return UpdateAgentsCommand{std::get<0>(std::move(config_path))};
}

// Passes empty options, so the pi package and the minimum release age come from the configuration.
// Success exits with 0, and an interruption is kept apart from other errors so that it is not
// reported twice.
int run_update_agents_command(const UpdateAgentsCommand& command) {
  return run_with_config(command.config_path, [](Config& config) {
    return run_interruptible([&] {
      auto updated = run_update_agents_command(config, UpdateAgentsOptions{}, UpdateAgentsOperations::available());
      if (updated) return 0;
      if (updated.error().kind != Kind::interrupted) {
        return report_command_error("update-agents", fail("{}", updated.error().display()));
      }
      // A noted signal is told once the command ends; the terminal's interrupt that only an
      // attached container saw is told here.
      return command_interrupted() != 0 ? 1 : report_interruption(updated.error().signal_number);
    });
  });
}

// Runs the update and settles its candidate on failure. `update` lives until the function returns,
// so both clean-ups below still run inside the update they clean after, as they require.
std::expected<void, UpdateAgentsError> run_update_agents_command(const Config& config,
                                                                 const UpdateAgentsOptions& options,
                                                                 const UpdateAgentsOperations& operations) {
  // Asked before the update is begun, so a missing sandbox image ends the command without leaving
  // a candidate to clean up.
  auto image_id = inspect_sandbox_image_id(operations.podman, config.image);
  if (!image_id) {
    // A signal may have cut podman short; then the interruption is the cause to report, not the
    // image.
    if (auto calm = not_interrupted(); !calm) return calm;
    return failure(Kind::install_failed, image_id.error().message);
  }
  auto update = begin_runtime_update(config.cache_dir);
  if (!update) return failure(Kind::install_failed, update.error().message);
  auto updated = update_agent_runtimes(config, options, *image_id, *update, operations);
  if (!updated) {
    // A step cut short by a signal failed for that reason alone.
    if (auto calm = not_interrupted(); !calm) updated = calm;
    // Also true when no signal was noted here but the install or verify container ended on the
    // terminal's interrupt.
    if (updated.error().kind == Kind::interrupted) {
      // The update ends here, and what it leaves behind goes: that clean-up must finish.
      end_interruptible_waits();
      // Removes just this update's candidate and needs no podman, unlike the wider clean-up below,
      // which must first list containers.
      remove_interrupted_candidate(*update, operations);
      return updated;
    }
    // Nothing more is installed into the candidate: it goes with the other abandoned ones,
    // unless an install container still at work holds it.
    update->release_candidate_marker();
    auto cleaned = clean_incomplete_runtimes(*update, operations.podman);
    // A failed clean-up only adds a warning; the caller still gets the error that ended the
    // update.
    if (!cleaned) {
      operations.print_error(
          fmt::format("warning: agent update failed and incomplete-runtime cleanup did not complete: {}\n",
                      cleaned.error().message));
    } else {
      print_cleanup_report(*cleaned, operations);
    }
  }
  return updated;
}

// Does the steps of the update in order and returns at the first one that fails, leaving the
// candidate to the caller. Once the publication has succeeded nothing returns an error any more:
// later trouble is only warned about.
std::expected<void, UpdateAgentsError> update_agent_runtimes(const Config& config, const UpdateAgentsOptions& options,
                                                             std::string_view image_id, const RuntimeUpdate& update,
                                                             const UpdateAgentsOperations& operations) {
  // Read before anything changes, so the user sees which runtime was in use when the update began.
  auto selected = resolve_selected_runtime(config.cache_dir);
  if (!selected) return failure(Kind::install_failed, selected.error().message);
  operations.print(fmt::format("Selected runtime: {}\n", selected->string()));
  // The containers of updates killed while podman created them would be listed as retaining
  // their generation.
  remove_abandoned_update_containers(operations.podman);
  // The listing only informs the user; the cleanups scan again and keep everything when they
  // cannot, so a container podman cannot list (its network namespace gone) stops no update.
  auto usages = find_runtime_references(operations.podman, config.cache_dir);
  // Checked before the scan's own error, so that a listing cut short by a signal is not shown as a
  // podman problem.
  if (auto calm = not_interrupted(); !calm) return calm;
  if (!usages) {
    operations.print_error(fmt::format("warning: cannot inspect runtime usage: {}\n", usages.error().message));
  } else {
    print_runtime_usage(*usages, operations);
  }
  operations.print(fmt::format("Building runtime candidate: {}\n", escaped_path(update.candidate())));
  // Must come before the OpenCode recovery, which works inside "opencode-install".
  if (auto created = create_candidate_directories(update); !created) return created;

  const std::uint32_t minimum_release_age = options.minimum_release_age.value_or(config.minimum_release_age);
  if (auto recovered = recover_opencode_transaction(update.candidate() / "opencode-install"); !recovered) {
    return failure(Kind::opencode_recovery, recovered.error().message);
  }
  // The release is fixed before any container starts, and the same one goes into the install
  // script and the printed summary.
  auto opencode = pin_opencode(config, minimum_release_age, operations);
  if (!opencode) return std::unexpected(opencode.error());
  const PiPackage pi = resolve_pi_package(config, options);

  auto install_script = build_agent_install_script(
      AgentInstallInputs{pi.resolved, minimum_release_age, config.enabled_agents, config.agent_providers, *opencode});
  if (!install_script) return failure(Kind::install_failed, install_script.error().message);
  const std::string verification_script = build_verification_script(config.enabled_agents);
  print_summary(config, pi, minimum_release_age, *opencode, operations);

  // Updates killed before they could clean up left their directories; a live one is never
  // touched.
  remove_stale_update_directories(operations.temporary_directory, operations.process_id);
  auto output = make_update_directory(operations.temporary_directory, operations.process_id);
  if (!output) return failure(Kind::host_directory, output.error().message);
  // The pnpm store and cache lie in the cache directory, outside the candidate, so downloads
  // outlive a candidate that is removed. The last path is where the containers leave their files
  // for the host.
  UpdateMounts mounts{update.candidate(), update.cache() / "agent-downloads" / "pnpm-store",
                      update.cache() / "agent-downloads" / "pnpm-cache", output->path()};
  for (const fs::path& directory : {mounts.pnpm_store, mounts.pnpm_cache}) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return failure(Kind::host_directory, os_error_text(error.value()));
  }
  // The process ID and the role make up the name, so the install and verify containers of one
  // update are told apart.
  const std::string install_container = update_container_name(operations.process_id, UpdateContainer::install);
  auto installed = run_update_container(operations.podman, install_container,
                                        build_install_args(mounts, image_id, wrap_install_script(*install_script),
                                                           operations.terminal, install_container));
  // Three outcomes are told apart in this order: podman could not be run, the user interrupted at
  // the terminal, the script failed. Status 130 is also a failure, so testing success first would
  // report an interrupt as a failed install.
  if (!installed) return failure(Kind::install_failed, installed.error().message);
  if (interrupted_at_the_terminal(*installed, operations)) return interrupted(SIGINT);
  if (!installed->success()) {
    std::string text = "exited with " + installed->display();
    // The section the script was in, when it can be read, completes the message: "exited with ...
    // while ...". Without it the message ends after the status.
    if (auto section = read_install_section(output->path())) text += " while " + *section;
    return failure(Kind::install_failed, text);
  }

  const std::string verify_container = update_container_name(operations.process_id, UpdateContainer::verify);
  // One container verifies the tools and then takes the inventory, so a single exit status covers
  // both.
  auto verified = run_update_container(
      operations.podman, verify_container,
      build_verification_args(mounts, image_id,
                              verification_script + build_runtime_inventory_script(config.enabled_agents),
                              operations.terminal, verify_container));
  if (!verified) return failure(Kind::install_failed, verified.error().message);
  if (interrupted_at_the_terminal(*verified, operations)) return interrupted(SIGINT);
  if (!verified->success()) {
    return failure(Kind::install_failed, "runtime verification exited with " + verified->display());
  }

  // Read only after the container has succeeded, since the driver writes the file as its last act.
  auto inventory = read_inventory(output->path());
  if (!inventory) {
    return failure(Kind::install_failed, fmt::format("cannot read runtime inventory: {}", inventory.error().message));
  }
  // The request gets the resolved pi package, so the manifest names what was installed rather than
  // what was configured.
  auto manifest = manifest_from_inventory(*inventory, image_id, build_runtime_request(config, pi.resolved));
  if (!manifest) {
    return failure(Kind::install_failed, fmt::format("invalid runtime inventory: {}", manifest.error().message));
  }
  // Never begun once a signal was noted; begun, it runs to its end, as signals are only noted.
  if (auto calm = not_interrupted(); !calm) return calm;
  auto published = publish_runtime_candidate(update, *manifest);
  if (!published) {
    return failure(Kind::publish_failed, published.error().message);
  }
  // From here on the update counts as done, even when a signal arrives: the early return below
  // reports success and only skips the clean-up.
  print_publication(*published, update, operations);
  // The cleanup could not list the containers now; the next update does it.
  if (command_interrupted() != 0) return {};

  // Runs after the publication because it needs a current selection to protect; the generation
  // just replaced is kept as the previous one.
  auto cleaned = clean_runtime_generations(update, operations.podman);
  if (!cleaned) {
    operations.print_error(
        fmt::format("warning: runtime update succeeded but cleanup did not complete: {}\n", cleaned.error().message));
  } else {
    print_cleanup_report(*cleaned, operations);
  }
  // The first agent in configured order serves as the example command; with only shell enabled
  // there is none to suggest.
  auto first_agent = std::find_if(config.enabled_agents.begin(), config.enabled_agents.end(),
                                  [](AgentKind agent) { return agent != AgentKind::shell; });
  if (first_agent != config.enabled_agents.end()) {
    operations.print(fmt::format("Verify with: {}\n", format_verify_command(*first_agent, config.config_path)));
  } else {
    operations.print("No agent CLIs are enabled; `kiv --agent shell` remains available.\n");
  }
  return {};
}

}  // namespace kiv
