#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/host_facts.h"

namespace kiv {

/// Where podman's own configuration lies on the host; tests point it at a directory of theirs.
struct PodmanConfigLocations {
  std::filesystem::path system_defaults = "/usr/share/containers";  ///< the distribution's files
  std::filesystem::path system_overrides = "/etc/containers";       ///< the administrator's files
};

/// The seccomp profile podman gives a container that names none, as its configuration says.
struct PodmanSeccompDefault {
  /// The profile's file (it may be missing); nothing when the configuration turns seccomp
  /// off (`seccomp_profile = "unconfined"`).
  std::optional<std::filesystem::path> profile;

  bool operator==(const PodmanSeccompDefault&) const = default;
};

/// Reads podman's `containers.conf` files in podman's order (only `CONTAINERS_CONF` when it
/// is set; otherwise the distribution's, the administrator's with its ".d" directory, then the
/// user's under `XDG_CONFIG_HOME` or ~/.config with its ".d" directory; `CONTAINERS_CONF_OVERRIDE`
/// last) and takes the last `[containers] seccomp_profile`. Without one: the administrator's
/// seccomp.json when it exists, else the distribution's. Files that cannot be read or parsed
/// count as saying nothing, as a missing file does.
PodmanSeccompDefault find_podman_seccomp_default(const HostFacts& facts, const PodmanConfigLocations& locations = {});

/// `profile` (a seccomp profile in podman's format, as JSON text) changed so that no call can
/// give a file the set-user-id or set-group-id bit: each call that takes a file mode (the chmod
/// family and the calls that create files) and that the profile allows without looking at its
/// arguments is allowed only for modes without those bits and fails with EPERM for the rest;
/// the calls whose mode seccomp cannot see (openat2, io_uring_setup) fail with ENOSYS, as on
/// kernels without them, so callers fall back. Everything else of the profile stays as it is.
/// Fails when the text is no profile, or when the profile allows one of those calls only under
/// conditions on its arguments, which the added rules could not keep.
Result<std::string> derive_setid_seccomp_profile(std::string_view profile);

}  // namespace kiv
