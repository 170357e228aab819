#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "podman/facts_cache.h"
#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// Whether `mode` is a slirp4netns network mode.
bool is_slirp4netns_mode(std::string_view mode);
/// The pasta mode that replaces a slirp4netns `mode` (keeping host loopback when asked for).
std::string pasta_network_for(std::string_view mode);
/// Exit 125 with a slirp4netns mode.
bool is_slirp4netns_rejection_exit(std::string_view mode, int exit_code);
/// The replacement mode when podman's diagnostics say slirp4netns is not available.
std::optional<std::string> network_fallback_for_rejection(std::string_view mode, int exit_code,
                                                          std::string_view diagnostics);
/// The mode to use instead of `network` on podman `version`: pasta from podman 6 on, where
/// slirp4netns is gone; nothing when `network` stays.
std::optional<std::string> network_for_podman_version(std::string_view network, std::string_view version);

/// Podman's version from `podman version`, remembered for `identity` (the executable `host`
/// runs, when known) for next time. Nothing when podman cannot be asked.
std::optional<std::string> ask_podman_version(const PodmanHost& host,
                                              const std::optional<ExecutableIdentity>& identity);

/// The diagnostics of a trial container on `network`: standard error, then standard output.
Result<std::string> probe_podman_network(const PodmanHost& host, std::string_view image, std::string_view network);

}  // namespace kiv
