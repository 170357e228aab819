#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "plan/build.h"
#include "util/unique_fd.h"

namespace kiv {

/// The failures of running podman for a sandbox run.
struct PodmanRunError {
  enum class Kind {
    image_build,
    env_file,
    spawn,
    payload_count_mismatch,
    remote_podman,
    local_podman_check,
    invalid_argument,
    payload_preparation,
  };
  Kind kind;
  std::string detail;  ///< the text or I/O error shown after the fixed prefix
  std::size_t expected = 0;
  std::size_t received = 0;

  std::string display() const;
};

/// One `--op-secret-set` value: vault and item.
struct OnePasswordSource {
  std::string vault;
  std::string item;
  bool operator==(const OnePasswordSource&) const = default;
};

/// Fetches one 1Password item into a sealed memory file; the descriptor is positioned at its
/// start. The error text names the item and the cause.
using OnePasswordFetcher = std::function<Result<UniqueFd>(const OnePasswordSource&)>;

/// Whether podman knows `image` (podman image exists). A podman that cannot start counts as no.
bool podman_image_exists(std::string_view image);

/// Builds the image from the Containerfile when it does not exist yet; the error is the text
/// shown after "image build failed: ".
Result<void> ensure_sandbox_image(std::string_view image, const std::filesystem::path& containerfile,
                                  const std::vector<std::string>& extra_packages,
                                  const std::vector<LockedToolDownload>& tool_downloads);

/// Whether `command` exists inside `image`. The probe never pulls the image. An error when
/// podman cannot be started.
Result<bool> image_has_command(std::string_view image, std::string_view command);

/// Writes podman's environment file "kiv-env.<pid>" in `runtime_directory`, mode 0600 from
/// the first byte; refuses bad names and values with line breaks before writing anything.
Result<std::filesystem::path> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                                    const std::filesystem::path& runtime_directory);

/// "NAME=VALUE\n".
std::string format_env_assignment(const std::pair<std::string, std::string>& entry);

/// Whether `mode` is a slirp4netns network mode.
bool is_slirp4netns_mode(std::string_view mode);
/// The pasta mode that replaces a slirp4netns `mode` (keeping host loopback when asked for).
std::string pasta_network_for(std::string_view mode);
/// Exit 125 with a slirp4netns mode.
bool is_slirp4netns_rejection_exit(std::string_view mode, int exit_code);
/// The replacement mode when podman's diagnostics say slirp4netns is not available.
std::optional<std::string> network_fallback_for_rejection(std::string_view mode, int exit_code,
                                                          std::string_view diagnostics);
/// Switches a slirp4netns plan to pasta on podman 6 and later, saying so on standard error.
void adapt_network_to_podman_version(RunPlan& plan);
/// The version-dependent part of `adapt_network_to_podman_version`.
std::optional<std::string> network_for_podman_version(std::string_view network, std::string_view version);

/// Runs the container in the foreground and returns its exit code (1 when podman was killed
/// by a signal), retrying once with pasta when podman rejects slirp4netns.
std::expected<int, PodmanRunError> run_podman(const RunPlan& plan, const std::vector<std::string>& agent_args);

/// The same with 1Password items passed as descriptors 3, 4, ... (local podman only).
std::expected<int, PodmanRunError> run_podman_with_payloads(const RunPlan& plan,
                                                            const std::vector<std::string>& agent_args,
                                                            const std::vector<OnePasswordSource>& sources,
                                                            const OnePasswordFetcher& fetch);

/// Starts podman with `descriptors` placed at 3.. in order and waits; returns the exit code.
/// Every descriptor is closed in the parent on every path.
std::expected<int, PodmanRunError> exec_podman_with_fds(const std::vector<std::string>& words,
                                                        std::vector<UniqueFd> descriptors);

}  // namespace kiv
