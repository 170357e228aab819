#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"

namespace kiv {

/// The name before the process id of the warnings a killed run's after-death removal could
/// not print (NUL-ended lines); the next run prints them (`settle_killed_run_leftovers`).
inline constexpr std::string_view RUN_WARNINGS_PREFIX = "kiv-run-warnings.";

/// The after-death removal of a watched container (`ContainerWatch`), this program's hidden
/// entry `KILLED_RUN_REMOVAL_ENTRY`; `arguments` are the podman program, the container's
/// name, the directory of its files, the runtime directory and the dead process's id. In order:
/// the container's processes are killed at once (`kill_container_processes`), podman removes
/// the container, whatever still runs under its conmon ends; once the container is gone, the
/// time is noted ("kiv-run-ended.<pid>"), the redirects planted in the run's protected git
/// directories are moved aside ("kiv-git-redirects.<pid>"), a pending set-id sweep is done
/// ("kiv-setid-pending.<pid>"), and the run's files go, its environment file first; the
/// directory of the container's files goes last. The census record and the run's end are left
/// for the settle that reads them; warnings are kept for the next run. Exit 0; 2 for
/// arguments that do not read.
int run_killed_run_removal_entry(const std::vector<std::string>& arguments);

/// Before a run's container starts: for each killed run (its process gone, not
/// `own_process_id`) whose after-death removal is done (its container's files are gone),
/// does its pending set-id sweep when nothing did, and prints the warnings its after-death
/// removal kept, then removes both records.
void settle_killed_run_leftovers(const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                                 std::uint32_t own_process_id);

}  // namespace kiv
