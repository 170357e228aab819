#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// Kills the running container `container_name` at once (SIGKILL to everything in it), for a
/// sandbox that must not go on; the run's own podman then ends, and its --rm removes the
/// container. Waits at most half a minute for podman. Fails with podman's message (a
/// container that is already gone among them).
Result<void> kill_container(const PodmanHost& host, const std::string& container_name);

/// What podman and conmon noted of a watched container in its directory of `ContainerWatch`.
struct ContainerNotes {
  std::string id;    ///< the container's ID, hexadecimal
  pid_t conmon = 0;  ///< conmon's process id
};

/// Reads the notes in `container_files`; fails when they are not there yet or do not read.
Result<ContainerNotes> read_container_notes(const std::filesystem::path& container_files);

/// Kills the processes of a watched container without asking podman, which takes seconds:
/// `container_files` is the container's directory of `ContainerWatch` (the ID podman wrote
/// and conmon's process id). The conmon is taken for this container's only when one of its
/// arguments is that ID, so a process id given to another process since is left alone. Every
/// process of the PID namespace of conmon's child (the container's init, signalled first, so
/// that nothing new can start there) gets SIGKILL through a pidfd, each checked to be in that
/// namespace once its pidfd is open, so no process that took a freed id is hit. conmon
/// itself is left to see its container end, so podman reports it. The rootless user owns the
/// container's user namespace, so it may signal every process there. Returns how many
/// processes were signalled; fails, saying why, when the container's processes cannot be
/// found (no files yet, a conmon that is gone or not this container's, no child of it).
Result<std::size_t> kill_container_processes(const std::filesystem::path& container_files);

/// `kill_container_processes` of notes read before, looking at `proc` ("/proc" but in tests).
Result<std::size_t> kill_container_processes(const ContainerNotes& notes, const std::filesystem::path& proc = "/proc");

/// For a container podman removed, or failed to: when `notes.conmon` still runs and is this
/// container's (its arguments hold the ID), kills its children (the container's init, and
/// with it every process of the container) and then that conmon, through pidfds, and waits
/// up to `wait` for that conmon to end. Returns whether no such conmon runs any more.
bool end_leftover_conmon(const ContainerNotes& notes, std::chrono::milliseconds wait);

}  // namespace kiv
