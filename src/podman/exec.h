#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "plan/build.h"
#include "podman/host.h"
#include "podman/image.h"
#include "secrets/onepassword_source.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// The failures of running podman for a sandbox run.
struct PodmanRunError {
  enum class Kind {
    image_check,
    image_build,
    env_file,
    spawn,
    payload_count_mismatch,
    remote_podman,
    local_podman_check,
    invalid_argument,
    payload_preparation,
    interrupted,  ///< asked to end before the container started: nothing was started
    refused,      ///< the run kept its container from starting (`PodmanHost::start_container`); `detail` says why
  };
  Kind kind;
  std::string detail;  ///< the text or I/O error shown after the fixed prefix
  std::size_t expected = 0;
  std::size_t received = 0;
  int signal = 0;  ///< `interrupted`: the signal

  /// "interrupted by signal N before the container started".
  static PodmanRunError interrupted(int signal_number);

  std::string display() const;
};

/// Fetches one 1Password item into a sealed memory file; the descriptor is positioned at its
/// start. The error text names the item and the cause.
using OnePasswordFetcher = std::function<Result<UniqueFd>(const OnePasswordSource&)>;

/// How the wait for podman learns of a request to end: SIGTERM, SIGHUP or a SIGINT sent by a
/// process that arrives while the container runs is passed on to podman, the container is
/// removed by force, and no retry follows. Without `requested`, nothing is watched.
struct TerminationSignalCheck {
  /// The request to end the program has noted so far; 0 for none.
  std::function<int()> requested;
  /// Becomes readable when a signal is noted (a request, or one that is not: the terminal's
  /// interrupt); non-blocking. The wait for podman sleeps on it beside podman's pidfd and
  /// empties it each time it wakes. Without it (-1), `requested` is asked every
  /// `UNWOKEN_SIGNAL_CHECK`.
  int wake_descriptor = -1;
};

/// How often the wait for podman looks at a request to end or at podman itself when nothing
/// can wake it: a check without a wake descriptor, or a kernel without pidfds.
inline constexpr std::chrono::milliseconds UNWOKEN_SIGNAL_CHECK{50};

/// What the plan's image is built from.
SandboxImageRecipe image_recipe(const RunPlan& plan);

/// The run's error for an image that could not be checked or built; it reads as
/// `SandboxImageError::display` does.
PodmanRunError image_run_error(const SandboxImageError& error);

/// Runs the container in the foreground and returns its exit code. The container is watched
/// (`ContainerWatch`): podman gets SIGTERM should this program die, and a watcher that
/// outlives us then removes the container by force and ends what still runs under its
/// conmon. When podman itself ends by a signal kiv did not pass on, the progress warning
/// "error: podman ended by signal N" is given, the container is removed by force, and the exit
/// code is 1. A network mode changed for podman's version or after a rejection is told as a
/// progress step. Before it: the network mode is adapted to podman's version, the image is
/// made sure of as far as `image` says it is not yet, and the 0600 environment file is
/// written (and removed again on every path). Waits before the container give way when the
/// program is asked to end (process/interruptible_waits.h): then no container starts and the
/// error is `PodmanRunError::Kind::interrupted`; from the container's start on they no longer
/// do. After it: an exit of 125 with an image only remembered from earlier runs asks whether
/// the image still exists, and a missing one is built and the run tried again once (a podman
/// that cannot answer ends the run); a rejected slirp4netns network is retried once with
/// pasta; a final 125 is told as "error: podman run exited with status 125". A request to end
/// (`terminated`) is passed on to podman, and once podman ended or a short grace passed the
/// container is removed by force (`podman rm --force`, which finishes whatever happens to this
/// program): podman may end on the signal and leave the container running. A podman still
/// running 30 s after the signal is killed ("warning: killed podman: it did not end 30 s after
/// SIGTERM"); otherwise "[kiv] stopped podman after SIGTERM" is told. The run then returns
/// podman's exit code without any retry. A removal by force that fails prints "warning: could
/// not remove container NAME: REASON". Each start goes through the run's guard when it has one
/// (`PodmanHost::start_container`): a start it refuses starts nothing and is the run's error
/// (`PodmanRunError::Kind::refused`), and so is a podman it says it ended itself
/// (`PodmanHost::podman_ended_by_run`).
std::expected<int, PodmanRunError> run_podman(const PodmanHost& host, const RunPlan& plan,
                                              const std::vector<std::string>& agent_args,
                                              ImageState image = ImageState::unchecked,
                                              const TerminationSignalCheck& terminated = {});

/// The same with 1Password items passed as descriptors 3, 4, ... (local podman only); the
/// items are fetched anew before each start.
std::expected<int, PodmanRunError> run_podman_with_payloads(const PodmanHost& host, const RunPlan& plan,
                                                            const std::vector<std::string>& agent_args,
                                                            const std::vector<OnePasswordSource>& sources,
                                                            const OnePasswordFetcher& fetch,
                                                            ImageState image = ImageState::unchecked,
                                                            const TerminationSignalCheck& terminated = {});

}  // namespace kiv
