#pragma once

// A container must not outlive the kiv that started it. Podman gets SIGTERM should kiv die
// (its parent-death signal), but it passes the signal on to the container's init, which may
// ignore it; and a removal kiv started itself may be cut short halfway, after podman dropped
// the container from its store but before its processes ended, which leaves them running
// where no `podman ps` shows them. So every container kiv starts is watched: podman writes
// the container's ID and conmon writes its own process id into a directory of this process
// in the private runtime directory, and a watcher that outlives kiv removes the container
// once kiv is gone and then ends whatever still runs under that conmon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"
#include "process/command_after_death.h"
#include "util/error.h"
#include "util/owned_directory.h"
#include "util/stale_run_entries.h"

namespace kiv {

/// The first word of the command line that starts this program as the after-death removal of
/// a watched container (`ContainerWatch::arm`). Not a command for users.
inline constexpr std::string_view KILLED_RUN_REMOVAL_ENTRY = "__kiv-after-death";

/// Says that this program answers `KILLED_RUN_REMOVAL_ENTRY` (kiv's own entry point does; a
/// test program does not), so `ContainerWatch::arm` may run it by the path /proc/self/exe
/// names when it is given no program.
void killed_run_removal_entry_available();

/// The file of a watched container's directory that podman writes the container's ID into.
inline constexpr const char* CONTAINER_ID_FILE = "cid";
/// The file of a watched container's directory that conmon writes its process id into.
inline constexpr const char* CONMON_PID_FILE = "conmon.pid";

/// The directory of the files of the container that the process `process_id` watches
/// (`ContainerWatch::arm`) in `runtime_directory`.
std::filesystem::path container_files_directory(const std::filesystem::path& runtime_directory,
                                                std::uint32_t process_id);

/// The podman words that stop and remove the container `name`, gone or not: the container
/// gets 3 s to end on its stop signal before it is killed.
std::vector<std::string> remove_container_words(const std::string& name);

/// The watch over one container this process is about to start. Dropping it (once the
/// container ended, or was removed) disarms the watcher and removes the files.
class ContainerWatch {
 public:
  /// Prepares the watch of the container `name`: the directory "kiv-container-<pid>" (0700)
  /// in `runtime_directory`, whose stale twins of gone processes are removed first, and a
  /// watcher (`CommandAfterDeath`) that, once this process has ended, runs `program` (this
  /// program when not given and `killed_run_removal_entry_available` was said) as the
  /// after-death removal (`KILLED_RUN_REMOVAL_ENTRY`): it
  /// kills the container's processes, runs `podman rm --force` for `name`, then, when
  /// conmon's pid file names a process that still runs with the container's ID among its
  /// arguments, kills that conmon's children (the container's init, and with it every process
  /// of the container) and the conmon, finishes the run's records and files, and finally
  /// removes the directory. Without such a program, a shell does the container's part alone. The watcher's podman has
  /// no parent-death signal and runs in the watcher's own session. Fails when the directory cannot be made or the
  /// watcher cannot start: the container then runs unwatched.
  static Result<ContainerWatch> arm(const PodmanHost& host, const std::string& name,
                                    const std::filesystem::path& runtime_directory, std::uint32_t process_id,
                                    const std::optional<std::filesystem::path>& program = std::nullopt);

  /// Puts "--cidfile" and "--conmon-pidfile" with this watch's files into podman's `words`
  /// (a `run` or `create`): right after the container's "--name" and its value, or after the
  /// first word when there is none.
  void add_run_options(std::vector<std::string>& words) const;

  /// The directory of the watched files.
  const std::filesystem::path& directory() const { return files_.path(); }

 private:
  OwnedDirectory files_;
  CommandAfterDeath removal_;
};

/// Stops and removes the container `name` (`remove_container_words`) with a podman that
/// finishes whatever happens to this program (`PodmanHost::capture_to_completion`), within
/// 30 s. The error says why it may still run: podman's message, or how podman ended.
Result<void> remove_container(const PodmanHost& host, const std::string& name);

}  // namespace kiv
