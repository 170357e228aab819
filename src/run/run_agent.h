#pragma once

#include <filesystem>
#include <optional>

#include "git/repository.h"
#include "podman/host.h"
#include "run/host_services.h"
#include "run/run_args.h"
#include "run/run_error.h"
#include "util/host_facts.h"

namespace kiv {

/// The real podman, what it tells while it works shown on standard error (the container
/// has standard output).
PodmanHost run_podman_host();

/// What a run reads of the host and the podman it talks to; tests fix both.
struct RunHost {
  HostFacts facts = HostFacts::real();
  PodmanHost podman = run_podman_host();
  /// The program started as the run's warden; this program when not given (it answers the
  /// warden's entry). A run whose warden cannot start does not start its container.
  std::optional<std::filesystem::path> warden_program;
};

/// Where a run stands, and git's answer about it, asked for as the run's first step so that
/// git works while the program reads its files (the release check, the base configuration).
/// A working directory that cannot be determined ends the run only where the plan needs it.
struct RunWorkingDirectory {
  RunResult<std::filesystem::path> path;
  GitRepositoryQuery git;

  /// The process's working directory, with git started about it.
  static RunWorkingDirectory start();
};

/// One agent run from the parsed request, standing in `here`, to the container's exit code.
/// Each step's problem is printed once, here: 2 for usage-like problems found before anything
/// started, 1 for later failures; otherwise the container's exit code. Everything started is
/// released newest first on every path.
int run_agent(const RunArgs& args, RunWorkingDirectory here,
              const ServiceProviders& services = ServiceProviders::available(), const RunHost& host = RunHost{});

}  // namespace kiv
