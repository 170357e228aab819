#pragma once

// The containers of one `update-agents`, named after its process so that a killed update's
// can be told from a live one's, and watched as a run's container is. A podman killed while
// it created a container leaves the container behind without ever starting it; until it is
// removed it keeps the generation it mounts from every cleanup.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"
#include "process/child_process.h"
#include "util/error.h"

namespace kiv {

/// Which of the update's two containers.
enum class UpdateContainer { install, verify };

/// "kiv-update-<pid>-install" or "kiv-update-<pid>-verify".
std::string update_container_name(pid_t process_id, UpdateContainer which);

/// The process id that an update container's name carries; nothing for any other name.
std::optional<pid_t> update_container_owner(std::string_view name);

/// Runs podman with `args` (a `run` of the container `name`), sharing this process's standard
/// streams, and waits for it. The container is watched (`ContainerWatch`, its files in the
/// runtime directory of `podman`'s facts) so that it does not outlive this process. A wait
/// that gives way to a termination signal (process/interruptible_waits.h) ends the
/// interruptible waits and removes the container before it fails.
Result<ExitStatus> run_update_container(const PodmanHost& podman, const std::string& name,
                                        std::vector<std::string> args);

/// Removes the update containers that do not run and whose process is gone, or is this
/// process (`podman`'s facts), whose own containers are never left when this is called.
/// Best effort: what cannot be listed or removed stays for the next update.
void remove_abandoned_update_containers(const PodmanHost& podman);

}  // namespace kiv
