#pragma once

#include <vector>

#include "plan/build.h"
#include "podman/exec.h"
#include "podman/host.h"
#include "run/run_args.h"
#include "run/run_error.h"
#include "secrets/onepassword_source.h"

namespace kiv {

/// Runs the container in the foreground: with 1Password `sources`, their items fetched with
/// `fetch` and passed as descriptors; otherwise plainly. The container's exit code, or the
/// podman failure as the run's error.
RunResult<int> execute_run(const PodmanHost& podman, const RunPlan& plan, const std::vector<std::string>& agent_args,
                           const std::vector<OnePasswordSource>& sources, const OnePasswordFetcher& fetch,
                           ImageState image);

}  // namespace kiv
