#pragma once

// A container must not outlive the kiv that started it. Podman gets SIGTERM should kiv die
// (its parent-death signal), but it passes the signal on to the container's init, which may
// ignore it; and a removal kiv started itself may be cut short halfway, after podman dropped
// the container from its store but before its processes ended, which leaves them running
// where no `podman ps` shows them. So every container kiv starts is watched: podman writes
// the container's ID and conmon writes its own process id into a directory of this process
// in the private runtime directory, beside a record of what a removal needs, and a removal
// started with the container waits for kiv to be gone, then ends the container's processes,
// removes the container and ends whatever still runs under that conmon. Should that removal
// be gone too (killed with the user's other processes, say), the next kiv that starts a run
// finishes its work: no container outlives every kiv.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "podman/container_kill.h"
#include "podman/host.h"
#include "process/command_after_death.h"
#include "util/error.h"
#include "util/owned_directory.h"
#include "util/stale_run_entries.h"
#include "util/unique_fd.h"

namespace kiv {

/// The first word of the command line that starts this program as the after-death removal of
/// a watched container (`ContainerWatch::arm`). Not a command for users.
inline constexpr std::string_view KILLED_RUN_REMOVAL_ENTRY = "__kiv-after-death";

/// The first word of the command line that starts this program as a run's warden, which is also
/// the removal of the run's containers (`PodmanHost::run_removal`). Not a command for users.
inline constexpr std::string_view RUN_WARDEN_ENTRY = "__kiv-warden";

/// Says that this program answers `KILLED_RUN_REMOVAL_ENTRY` (kiv's own entry point does; a
/// test program does not), so `ContainerWatch::arm` may run it by the path /proc/self/exe
/// names when it is given no program.
void killed_run_removal_entry_available();

/// This program, to be started under one of its hidden entries; nothing when it does not answer
/// them (`killed_run_removal_entry_available` was not said) or its path cannot be read.
std::optional<std::filesystem::path> hidden_entry_program();

/// The file of a watched container's directory that podman writes the container's ID into.
inline constexpr const char* CONTAINER_ID_FILE = "cid";
/// The file of a watched container's directory that conmon writes its process id into.
inline constexpr const char* CONMON_PID_FILE = "conmon.pid";
/// The file of a watched container's directory that says what its removal needs
/// (`ContainerWatchRecord`).
inline constexpr const char* WATCH_RECORD_FILE = "watch";

/// The directory of the files of the container that the process `process_id` watches
/// (`ContainerWatch::arm`) in `runtime_directory`.
std::filesystem::path container_files_directory(const std::filesystem::path& runtime_directory,
                                                std::uint32_t process_id);

/// The podman words that stop and remove the container `name`, gone or not: the container
/// gets 3 s to end on its stop signal before it is killed.
std::vector<std::string> remove_container_words(const std::string& name);

/// What the removal of a watched container needs beyond podman's and conmon's notes, kept in
/// its directory (`WATCH_RECORD_FILE`) for whoever finishes that removal.
struct ContainerWatchRecord {
  std::string podman;     ///< the podman program, an absolute path
  std::string container;  ///< the container's name
  pid_t removal = 0;      ///< the process id of the container's after-death removal

  bool operator==(const ContainerWatchRecord&) const = default;
};

/// The record as its file holds it: the three fields in that order, each ended by a NUL byte.
std::string format_container_watch_record(const ContainerWatchRecord& record);

/// The record `text` holds; fails, saying so, for anything `format_container_watch_record`
/// does not write: a field missing or left over, a podman program that is no absolute path,
/// an empty name, a process id that does not read.
Result<ContainerWatchRecord> parse_container_watch_record(std::string_view text);

/// The record in the watched container's directory `files_directory` (open); fails when there
/// is none or it does not read.
Result<ContainerWatchRecord> read_container_watch_record(int files_directory);

/// Whether the after-death removal of the container whose directory is `files` runs: the
/// process `removal` (when nothing is recorded, any process) whose command line
/// holds `KILLED_RUN_REMOVAL_ENTRY` or `RUN_WARDEN_ENTRY`, and `files`, as words of their own. The process is held
/// through a pidfd while its command line is read and looked at again afterwards, so a process
/// id that another process took since never counts.
bool removal_running(std::optional<pid_t> removal, const std::filesystem::path& files);

/// The process `removal` held through a pidfd, when it runs as the after-death removal of the
/// container whose directory is `files` (as `removal_running` asks); nothing otherwise.
UniqueFd hold_running_removal(pid_t removal, const std::filesystem::path& files);

/// Opens the watched container's directory `name` in the open `runtime_directory` (this
/// user's, never through a link) and takes its lock, an exclusive `flock` that whoever removes
/// that container holds as long as it is at work. With `wait` the lock is waited for; without,
/// it fails with EWOULDBLOCK while another holds it. Fails with ENOENT when the directory is
/// gone, or was replaced, by the time the lock is held.
Result<UniqueFd> lock_container_files(int runtime_directory, const std::string& name, bool wait);

/// What the end of a watched container found.
struct ContainerEnd {
  /// Whether the container's processes were still running (and were ended).
  bool was_running = false;
  /// Whether no process of the container runs any more (no conmon of it runs).
  bool gone = true;
};

/// Ends the container that the watched directory `files` names, as its removal does: its
/// processes are ended (`found`'s when given, else `end_container_processes`), and
/// `while_ending` is called as soon as they are signalled, again as they end and once more
/// when they all have, all before podman takes its seconds; then `before_podman`, when given,
/// is told whether the processes are known to have ended; then `podman rm` removes `record`'s
/// container by `record`'s podman (without a record, the ID podman noted, by `host`'s podman),
/// and a conmon still running for the container is ended (`end_leftover_conmon`). The
/// directory is left as it is.
ContainerEnd end_watched_container(const PodmanHost& host, const std::filesystem::path& files,
                                   const std::optional<ContainerWatchRecord>& record,
                                   const std::function<void()>& while_ending = {},
                                   const std::optional<ContainerProcesses>& found = std::nullopt,
                                   const std::function<void(bool processes_ended)>& before_podman = {});

/// The watch over one container this process is about to start. Dropping it (once the
/// container ended, or was removed) disarms the removal and removes the files, unless the run's
/// own removal watches (`PodmanHost::run_removal`): that one removes them once the run is done.
class ContainerWatch {
 public:
  /// Prepares the watch of the container `name`: the directory "kiv-container-<pid>" (0700)
  /// in `runtime_directory`, and its removal (`CommandAfterDeath`), recorded there with the
  /// podman program and the name (`ContainerWatchRecord`). A directory of that name left by
  /// a gone process of the same id goes first, once what it names is removed
  /// (`end_watched_container`): podman refuses an ID file that exists. Those of other gone
  /// processes stay for the next run to finish (`take_over_abandoned_removals`). The removal
  /// is `program` (this program when not given and `killed_run_removal_entry_available` was
  /// said) as `KILLED_RUN_REMOVAL_ENTRY`, started ahead, waiting for this process to end; it
  /// then kills the container's processes, moves aside what the sandbox planted meanwhile,
  /// runs `podman rm --force` for `name`, ends a conmon still running for the container,
  /// finishes the run's records and files and finally removes the directory. Without such a
  /// program, a shell does the container's part alone once this process has ended. The
  /// removal's podman has no parent-death signal and runs in the removal's own session.
  /// Fails when the directory cannot be made or the removal cannot start: the container then
  /// runs unwatched.
  static Result<ContainerWatch> arm(const PodmanHost& host, const std::string& name,
                                    const std::filesystem::path& runtime_directory, std::uint32_t process_id,
                                    const std::optional<std::filesystem::path>& program = std::nullopt);

  /// Puts "--cidfile" and "--conmon-pidfile" with this watch's files into podman's `words`
  /// (a `run` or `create`): right after the container's "--name" and its value, or after the
  /// first word when there is none.
  void add_run_options(std::vector<std::string>& words) const;

  /// The directory of the watched files.
  const std::filesystem::path& directory() const { return files_path_; }

  /// The process id of the removal.
  pid_t removal() const { return removal_pid_; }

 private:
  std::filesystem::path files_path_;
  OwnedDirectory files_;       ///< none when the run's removal removes the directory (`PodmanHost::run_removal`)
  CommandAfterDeath removal_;  ///< none when the run's removal was started before (`PodmanHost::run_removal`)
  pid_t removal_pid_ = -1;
};

/// Stops and removes the container `name` (`remove_container_words`) with a podman that
/// finishes whatever happens to this program (`PodmanHost::capture_to_completion`), within
/// 30 s. The error says why it may still run: podman's message, or how podman ended.
Result<void> remove_container(const PodmanHost& host, const std::string& name);

}  // namespace kiv
