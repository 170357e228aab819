#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// The user namespace of every container kiv runs as the image's user: the host user becomes
/// uid and gid 1000 inside, the image's `dev`, whatever its own ids are, so the agent has the
/// image's home and the files it creates in mounts belong to the host user.
inline constexpr std::string_view IMAGE_USER_USERNS = "keep-id:uid=1000,gid=1000";

/// The hardening options of one sandbox container, each turned into podman's options of the
/// same purpose by the run's argument builder.
struct PodmanSecurity {
  std::vector<std::string> security_opts;  ///< one `--security-opt` each
  std::vector<std::string> tmpfs;          ///< one `--tmpfs` each: a mount point with its options
  std::optional<std::string> userns;       ///< user namespace mode; nothing leaves podman's default
  std::optional<std::string> user;         ///< user to run as; nothing leaves the image's user
  std::optional<std::string> cap_drop;     ///< capabilities to drop; nothing drops none
  std::uint32_t pids_limit = 0;            ///< process-count limit

  bool operator==(const PodmanSecurity&) const = default;
};

/// An ordinary run: own user mapped in as the image's user, no new privileges, every capability dropped.
PodmanSecurity default_podman_security();

/// A `--root` run: root inside the container, capabilities kept, privileges may be gained.
PodmanSecurity root_podman_security();

/// A `--lockdown` run: the ordinary set plus private tmpfs mounts on /tmp, /var/tmp and /run,
/// of which only /tmp allows execution.
PodmanSecurity lockdown_podman_security();

/// The set a run uses: lockdown wins over root, root over the ordinary set.
PodmanSecurity select_podman_security(bool lockdown, bool root);

/// Network mode that lets the container reach the host's loopback at 10.0.2.2.
inline constexpr std::string_view NETWORK_WITH_HOST_LOOPBACK = "slirp4netns:allow_host_loopback=true";
/// Network mode that keeps the host's loopback closed to the container.
inline constexpr std::string_view NETWORK_WITHOUT_HOST_LOOPBACK = "slirp4netns:allow_host_loopback=false";

/// The run's network mode: host loopback is opened only for the browser's DevTools forward,
/// so only in browser mode and never in a lockdown run.
std::string network_mode(bool browser, bool lockdown);

}  // namespace kiv
