#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "podman/host.h"
#include "util/error.h"
#include "util/unique_fd.h"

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

/// The processes of a watched container, found ahead (`find`), so that ending them (`end`)
/// costs as little as it can once it is due.
class ContainerProcesses {
 public:
  /// Finds the container's init in `proc` ("/proc" but in tests): the child of conmon (taken
  /// for this container's only when one of its arguments is the ID), in a PID namespace other
  /// than conmon's, held through a pidfd. Fails, saying why, when it is not found so (also
  /// while the container is still being made).
  static Result<ContainerProcesses> find(const ContainerNotes& notes, const std::filesystem::path& proc = "/proc");

  /// Ends them at once, without asking podman, and waits up to `wait` until they have ended:
  /// the init gets SIGKILL through its pidfd, and so does every process below it, found
  /// through the kernel's lists of children (each checked to be in the init's namespace once
  /// its pidfd is open). `while_ending`, when given, is called as soon as they are signalled,
  /// every 0.5 ms while those signalled one by one end, and once they have: a process in the
  /// middle of a call when it was killed finishes that call first. The kernel kills whatever else runs in the
  /// namespace, and the init ends only once all of it has. Where the init has gone already,
  /// or has not ended within `wait`, every process of its namespace is killed one by one
  /// (`kill_container_processes`). Returns whether the container's processes are known to
  /// have ended (then none of them can change anything any more); fails as
  /// `kill_container_processes` does when none could be signalled.
  Result<bool> end(std::chrono::milliseconds wait, const std::function<void()>& while_ending = {}) const;

  /// Whether the init found has ended: the container it belonged to is over, and another may
  /// have taken its place under the same name.
  bool init_ended() const;

 private:
  ContainerProcesses() = default;

  ContainerNotes notes_;
  std::filesystem::path proc_;
  UniqueFd proc_fd_;
  pid_t init_ = 0;
  UniqueFd init_fd_;
  dev_t space_device_ = 0;  ///< the init's PID namespace
  ino_t space_inode_ = 0;
};

/// Ends the processes of the watched container `notes` describes (`ContainerProcesses`, found
/// now): `ContainerProcesses::end`, or, where they cannot be found so, every process of the
/// namespace of conmon's child killed one by one (`kill_container_processes`), with
/// `while_ending` called once after. Fails as `kill_container_processes` does.
Result<bool> end_container_processes(const ContainerNotes& notes, std::chrono::milliseconds wait,
                                     const std::function<void()>& while_ending = {},
                                     const std::filesystem::path& proc = "/proc");

/// For a container podman removed, or failed to: when `notes.conmon` still runs and is this
/// container's (its arguments hold the ID), kills its children (the container's init, and
/// with it every process of the container) and then that conmon, through pidfds, and waits
/// up to `wait` for that conmon to end. Returns whether no such conmon runs any more.
bool end_leftover_conmon(const ContainerNotes& notes, std::chrono::milliseconds wait);

}  // namespace kiv
