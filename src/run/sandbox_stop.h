#pragma once

#include <cstdint>
#include <filesystem>

#include "git_protection/sandbox_stopper.h"
#include "podman/host.h"

namespace kiv {

/// How the watcher of the git directories stops the sandbox of the container `container_name`
/// whose watched files are `container_files`: it kills the container's processes through those
/// files (`kill_container_processes`) and has `podman` kill the container.
SandboxStop sandbox_stop(const std::string& container_name, const PodmanHost& podman,
                         const std::filesystem::path& container_files);

/// What ending a sandbox whose watch was lost came to (`end_unwatched_sandbox`).
struct UnwatchedEnd {
  bool podman_had_ended = false;   ///< podman had ended before anything was done: nothing was left to stop
  bool processes_stopped = false;  ///< the container's processes were killed
  bool podman_killed = false;      ///< podman was killed before any process of its container was found
};

/// Ends the sandbox of a run whose watch is lost, podman (its pidfd `podman_process`) having
/// been started for the container `container_name`: the container's processes at once when
/// they are there (found through `container_files`, `kill_container_processes`; podman then ends
/// by itself and removes the container). Where there are none yet, podman is killed before it
/// can make or start the container, and once it has ended whatever it made is ended and removed
/// (`remove_container`). Nothing when podman had ended already.
UnwatchedEnd end_unwatched_sandbox(const PodmanHost& podman, const std::string& container_name,
                                   const std::filesystem::path& container_files, int podman_process);

}  // namespace kiv
