#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/host_facts.h"

namespace kiv {

/// The podman a command talks to and what podman calls read of the host. Every podman call
/// takes one, so tests point `program` at a fake podman without touching the process's PATH.
struct PodmanHost {
  /// The program: a name looked up on the PATH of `facts`, or a path.
  std::string program = "podman";
  /// The environment (PATH, CONTAINER_HOST, the runtime directory), the clock and the pid.
  HostFacts facts = HostFacts::real();
  /// Directory of the per-user caches of podman facts; nothing: every fact is asked for.
  std::optional<std::filesystem::path> cache_directory;

  /// The real podman, with its caches in "kiv" under the user's cache directory.
  static PodmanHost real();

  /// The argument vector that runs podman with `words`.
  std::vector<std::string> argv(std::vector<std::string> words) const;
};

}  // namespace kiv
