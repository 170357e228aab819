#pragma once

#include <filesystem>
#include <optional>

#include "agents/agent_profile.h"
#include "config/config.h"
#include "plan/build_env.h"
#include "run/host_services.h"
#include "run/run_args.h"
#include "run/run_error.h"
#include "util/host_facts.h"

namespace kiv {

/// What an ordinary run hands the sandbox besides its services; empty in a lockdown run.
struct SandboxInputs {
  ResolvedSecrets secrets;
  std::optional<std::filesystem::path> ssh_auth_sock;
};

/// In a lockdown run, stages the private copy of the agent's runtime and home into
/// `services` (its failure ends the run). Otherwise writes the guard files, resolves the
/// secrets, writes the sandbox git identity and makes sure the ssh-agent runs (an agent
/// whose state could not be recorded goes into `services`, which stops it when the run
/// ends); each problem there is a warning. `profile` is the row of `args.agent`.
RunResult<SandboxInputs> prepare_sandbox_inputs(const RunArgs& args, const AgentProfile& profile, const Config& config,
                                                const ServiceProviders& available, const HostFacts& facts,
                                                HostServices& services);

}  // namespace kiv
