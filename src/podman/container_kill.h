#pragma once

#include <string>

#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// Kills the running container `container_name` at once (SIGKILL to everything in it), for a
/// sandbox that must not go on; the run's own podman then ends, and its --rm removes the
/// container. Waits at most half a minute for podman. Fails with podman's message (a
/// container that is already gone among them).
Result<void> kill_container(const PodmanHost& host, const std::string& container_name);

}  // namespace kiv
