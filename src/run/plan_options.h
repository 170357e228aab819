#pragma once

#include <filesystem>
#include <vector>

#include "config/config.h"
#include "git/repository.h"
#include "plan/build.h"
#include "run/host_services.h"
#include "run/run_args.h"
#include "run/sandbox_inputs.h"

namespace kiv {

/// The plan options of a run: the switches of `args`, what `inputs` and the started
/// `services` provide, the number of 1Password payloads, and the process id naming the
/// podman-socket proxy's session.
RunPlanOptions make_plan_options(const RunArgs& args, const Config& config, SandboxInputs inputs,
                                 const HostServices& services, std::size_t payload_count, const GitRepositoryFacts& git,
                                 std::uint32_t process_id);

}  // namespace kiv
