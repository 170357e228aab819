#pragma once

// `kiv update-agents`: installs or updates the enabled agents' tools into a new runtime
// generation outside the image, verifies it read-only without network, fingerprints it, and
// publishes it for new sandboxes only when it differs from the current one. Running
// sandboxes keep the generation they started with.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/runtime_store.h"
#include "cli_args/argument_stream.h"
#include "cmd/update_agents/update_agents_script.h"
#include "config/config.h"
#include "podman/host.h"
#include "sandbox_tools/github_release_source.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv {

/// `update-agents [--config PATH]`.
struct UpdateAgentsCommand {
  std::optional<std::string> config_path;
  bool operator==(const UpdateAgentsCommand&) const = default;
};

/// Parses the options after `update-agents`.
Parsed<UpdateAgentsCommand> parse_update_agents_args(ArgumentStream& rest);

/// Loads the configuration and updates the agent runtimes; the exit code.
int run_update_agents_command(const UpdateAgentsCommand& command);

/// Overrides of the configuration; the command line sets neither.
struct UpdateAgentsOptions {
  /// In place of `[update].pi_spec`.
  std::optional<std::string> pi_spec;
  /// In place of `[update].minimum_release_age`, in minutes.
  std::optional<std::uint32_t> minimum_release_age;
};

/// The failures of `update-agents`; each displays as a fixed prefix and its text.
struct UpdateAgentsError {
  enum class Kind {
    host_directory,      ///< "failed to create host directory: {text}"
    missing_provider,    ///< "enabled agent '{text}' has no provider; run `kiv tools` to save the agent catalog"
    opencode_recovery,   ///< "failed to recover OpenCode update: {text}"
    release_resolution,  ///< "failed to resolve agent release: {text}"
    install_failed,      ///< "agent install failed: {text}"
    publish_failed,      ///< "could not publish runtime: {text}"
    interrupted,         ///< "interrupted by signal {signal_number}"
  };
  Kind kind = Kind::install_failed;
  std::string text;
  /// With `interrupted`: the signal that ended the update.
  int signal_number = 0;

  std::string display() const;
};

/// Pins the newest suitable release of a GitHub release source that is at least the given
/// number of minutes old; the error is the resolution's message.
using GitHubReleaseResolver = std::function<std::expected<ToolDownloadSource, std::string>(
    const GitHubReleaseSource&, std::uint32_t minimum_age_minutes)>;

/// What `update-agents` reaches the world through.
struct UpdateAgentsOperations {
  PodmanHost podman;
  GitHubReleaseResolver resolve_github_release;
  /// Where the update's own directory ("kiv-update-<pid>-…") is made, and where those of
  /// updates whose process died are swept.
  std::filesystem::path temporary_directory;
  /// This process's id, named in the update directory.
  pid_t process_id = 0;
  /// Whether the containers get an interactive terminal.
  ContainerTerminal terminal = ContainerTerminal::none;
  /// Writes the command's report text to standard output.
  std::function<void(std::string_view)> print;
  /// Writes a diagnostic text to standard error.
  std::function<void(std::string_view)> print_error;

  /// The real podman, standard streams (a terminal for the containers when both standard
  /// input and output are terminals), system temporary directory, this process's id and
  /// GitHub release resolution (through curl).
  static UpdateAgentsOperations available();
};

/// The whole command after the configuration was loaded: identifies the image, takes the
/// update (a second concurrent update fails at once), runs `update_agent_runtimes` and, when
/// that fails, cleans up the candidates never published, its own among them (its failure
/// only a warning), before returning the error. The update lock is held until it returns.
/// Once a termination signal was noted (`command_interrupted`), or the terminal's interrupt
/// ended an attached container, the failure is `interrupted` and the candidate, unless it was
/// published, is removed instead.
std::expected<void, UpdateAgentsError> run_update_agents_command(const Config& config,
                                                                 const UpdateAgentsOptions& options,
                                                                 const UpdateAgentsOperations& operations);

/// Every step after the update lock: report the selected runtime and the containers that
/// use runtimes, settle an interrupted OpenCode swap, pin OpenCode, build and run the
/// install and the verification containers, build the manifest, publish or discard the
/// candidate and clean up retired generations. Containers that podman cannot list or
/// inspect are a warning, at the start and in the cleanup, which then keeps every
/// generation; a publication stands and the update succeeds. Once a termination signal was
/// noted, nothing is published; a publication under way finishes, and the cleanup after it is
/// left to the next update.
std::expected<void, UpdateAgentsError> update_agent_runtimes(const Config& config, const UpdateAgentsOptions& options,
                                                             std::string_view image_id, const RuntimeUpdate& update,
                                                             const UpdateAgentsOperations& operations);

}  // namespace kiv
