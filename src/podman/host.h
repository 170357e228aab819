#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process/child_process.h"
#include "util/error.h"
#include "util/host_facts.h"
#include "util/progress.h"
#include "util/unique_fd.h"

namespace kiv {

/// The podman a command talks to and what podman calls read of the host. Every podman call
/// takes one, so tests point `program` at a fake podman without touching the process's PATH.
struct PodmanHost {
  /// The program: a name looked up on the PATH of `facts`, or a path.
  std::string program = "podman";
  /// The environment (PATH, CONTAINER_HOST, the runtime directory), the clock and the pid.
  HostFacts facts = HostFacts::real();
  /// Directory of the per-user caches of podman facts; nothing: every fact is asked for.
  std::optional<std::filesystem::path> cache_directory;
  /// Podman starts in a session of its own, without a controlling terminal (the doctor's
  /// probes, which may run under a full-screen UI whose terminal they must not touch).
  bool new_session = false;
  /// Who shows what podman work tells the user while it runs (building an image, adapting
  /// the network, a podman that died): podman/ prints nothing itself. Nothing is shown when
  /// empty.
  ProgressSink progress;
  /// Told as soon as podman has dealt with the end of the last container of a run
  /// (`run_podman`), before what watched it is cleaned up, so that what must look at the
  /// workspace once the sandbox is gone starts beside that clean-up. Not told after a container
  /// that may be started again. Nothing is told when empty.
  std::function<void()> container_ended;
  /// Copies of the listening sockets the sandbox reaches this program through, for the removal
  /// of a killed run to hold until it has ended the container's processes: a sandbox that waits
  /// for them to refuse connections, the sign that this program died, is gone before they do.
  /// Nothing is held when empty.
  std::function<std::vector<UniqueFd>()> sockets_to_hold;
  /// The process already started to remove the containers of this program's run should it die
  /// (a run's warden, which also holds those sockets): a container's watch records it instead
  /// of starting a removal of its own. None when 0.
  pid_t run_removal = 0;
  /// Stands between a run and each start of its container (`run_podman`): given podman's spawn,
  /// it calls it and returns the child, or refuses with the error the run then ends with, and
  /// nothing starts. The spawn alone when empty.
  std::function<Result<Child>(const std::function<Result<Child>()>& spawn)> start_container;
  /// Asked once a podman that `start_container` let through has ended: why the run ended that
  /// podman itself before its container could run, when it did. That is then the run's error,
  /// and podman's end is not reported. Nothing is asked when empty.
  std::function<std::optional<std::string>()> podman_ended_by_run;

  /// The real podman, with its caches in "kiv" under the user's cache directory.
  static PodmanHost real();

  /// The argument vector that runs podman with `words`.
  std::vector<std::string> argv(std::vector<std::string> words) const;

  /// The request that starts podman with `words`: every podman this program starts goes
  /// through here, so each gets SIGTERM should this program die (its container then ends
  /// with it rather than running on unowned). Spawn it from a thread that waits for it.
  SpawnRequest request(std::vector<std::string> words) const;

  /// Hands `text` (whole lines) to `progress`, when there is one.
  void report(ProgressKind kind, std::string_view text) const;

  /// Runs podman with `words` to its end as `run_captured` does, with the same parent-death
  /// signal as `request`.
  Result<CapturedOutput> capture(std::vector<std::string> words, CaptureOptions options = {}) const;

  /// As `capture`, for a podman that must finish whatever happens to this program (a
  /// container's removal: cut short, it can drop the container from podman's store and leave
  /// its processes running): no parent-death signal, and a session of its own, so neither
  /// this program's death nor the terminal's signals end it halfway.
  Result<CapturedOutput> capture_to_completion(std::vector<std::string> words, CaptureOptions options = {}) const;
};

}  // namespace kiv
