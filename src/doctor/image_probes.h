#pragma once

// The doctor's questions to podman about the sandbox image, asked directly every time: the
// per-user caches a run keeps of podman's answers are neither read nor written, since the
// doctor reports what is, not what was seen. Whether the image exists is asked through
// `podman_image_exists`, the run's own three-way question, which keeps no cache either.

#include <string_view>

#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// How the doctor's podman probes treat the streams they would share with us: podman's own
/// messages reach our standard output and error only when `shown`, else /dev/null.
struct ProbeStreams {
  bool shown = false;
};

/// Whether `command` exists in `image`, asked in a throw-away container that never pulls:
/// true for exit 0, false for exit 1; any other end (podman could not run the image) is the
/// error "podman exited with {status}", and "failed to start podman: {system text}" when it
/// cannot start. Standard input is empty; podman's own output goes where `streams` say; podman
/// starts in a session of its own when `podman` asks for one.
Result<bool> probe_image_command(const PodmanHost& podman, std::string_view image, std::string_view command,
                                 ProbeStreams streams);

}  // namespace kiv
