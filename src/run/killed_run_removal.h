#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"
#include "util/error.h"
#include "util/warnings.h"

namespace kiv {

/// The name before the process id of the warnings a killed run's after-death removal could
/// not print (NUL-ended lines); the next run prints them (`settle_killed_run_leftovers`).
inline constexpr std::string_view RUN_WARNINGS_PREFIX = "kiv-run-warnings.";

/// Adds `warnings` to what the next run prints for the dead process `process_id`
/// (`RUN_WARNINGS_PREFIX`).
void keep_run_warnings(int runtime_directory, std::uint32_t process_id, const Warnings& warnings);

/// Removes the dead process's run entries from the open runtime directory but its container's
/// files and the records kept for a settle: the environment file first, then the rest. What the
/// sandbox owns stays for the next run's sweep.
void remove_run_entries(int runtime_directory, std::uint32_t process_id);

/// The after-death removal of a watched container (`ContainerWatch`), this program's hidden
/// entry `KILLED_RUN_REMOVAL_ENTRY`; `arguments` are the podman program, the container's
/// name, the directory of its files, the runtime directory and the watching process's id. It
/// takes the directory's lock (`lock_container_files`) and holds it as long as it lives, then
/// waits until that process has ended (`wait_until_owner_ended`). Then, in order: the
/// container's processes are ended (`end_container_processes`) and the redirects planted in
/// the run's protected git directories are moved aside ("kiv-git-redirects.<pid>") right
/// after, before podman removes the container and whatever still runs under its conmon ends;
/// once the container is gone, the time is noted ("kiv-run-ended.<pid>"), the redirects are
/// moved aside once more, a pending set-id sweep is done ("kiv-setid-pending.<pid>"), and the
/// run's files go, its environment file first; the directory of the container's files goes
/// last. The census record and the run's end are left for the settle that reads them;
/// warnings are kept for the next run. Exit 0; 2 for arguments that do not read.
int run_killed_run_removal_entry(const std::vector<std::string>& arguments);

/// Before a run looks at the workspace or starts a container: finishes the work of each
/// after-death removal that is gone. For each watched container's directory
/// ("kiv-container-<pid>" in `runtime_dir`) of a gone run (`run_gone`) or of `own_process_id`
/// (which has no container yet) whose removal does not run (`removal_running`) and whose lock is
/// free (`lock_container_files`; it is held meanwhile, so two runs starting at once never both
/// do it): the container's processes are ended, the container removed, the recorded names moved
/// aside, the pending set-id sweep run, and its warnings printed with those the removal kept;
/// then the run's files are removed, the directory last. A container that still ran is said in
/// a warning. A lock another holds is said at once: a kiv taking the run over, or the run's
/// warden at work, is waited for a minute at most, and a warden found stopped or traced is
/// killed and its run taken over; held still (by what watches nothing, or past the minute), the
/// container is ended all the same, its files and records left to their holder. Fails, naming
/// the container and the command that ends it, when a container may still run with nothing
/// watching it: the run must not start beside it.
Result<void> take_over_abandoned_removals(const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                                          std::uint32_t own_process_id);

/// Before a run's container starts: for each killed run (gone, `run_gone`; not
/// `own_process_id`) whose after-death removal is done (its container's files are gone),
/// does its pending set-id sweep when nothing did, and prints the warnings its after-death
/// removal kept, then removes both records; a journal of that sweep's cleared files left
/// without its pending record goes too.
void settle_killed_run_leftovers(const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                                 std::uint32_t own_process_id);

}  // namespace kiv
