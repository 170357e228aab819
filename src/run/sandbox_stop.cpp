#include "run/sandbox_stop.h"

#include <signal.h>

#include "podman/container_kill.h"
#include "podman/container_watch.h"
#include "process/child_process.h"

namespace kiv {

SandboxStop sandbox_stop(const std::string& container_name, const PodmanHost& podman,
                         const std::filesystem::path& container_files) {
  SandboxStop stop;
  stop.processes = [files = container_files]() -> Result<void> {
    auto killed = kill_container_processes(files);
    if (!killed) return std::unexpected(killed.error());
    return {};
  };
  stop.container = [podman, name = container_name] { return kill_container(podman, name); };
  return stop;
}

namespace {

/// How long a killed podman is waited for before what it made is looked for.
constexpr std::chrono::seconds KILLED_PODMAN_WAIT{10};

}  // namespace

UnwatchedEnd end_unwatched_sandbox(const PodmanHost& podman, const std::string& container_name,
                                   const std::filesystem::path& container_files, int podman_process) {
  UnwatchedEnd end;
  if (pidfd_ended(podman_process)) {
    end.podman_had_ended = true;
    return end;
  }
  if (kill_container_processes(container_files)) {
    end.processes_stopped = true;
    return end;
  }
  // No container to stop yet: podman goes before it can start one. A podman that ended
  // meanwhile ended with its container, or before making one.
  if (!signal_through_pidfd(podman_process, SIGKILL)) {
    end.podman_had_ended = true;
    return end;
  }
  end.podman_killed = true;
  (void)pidfd_ended(podman_process, KILLED_PODMAN_WAIT);
  // What it made before it was killed: a container made, or even started, in the moment.
  end.processes_stopped = kill_container_processes(container_files).has_value();
  (void)remove_container(podman, container_name);
  return end;
}

}  // namespace kiv
