#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agents/agent_profile.h"
#include "config/config.h"
#include "plan/build_env.h"
#include "run/host_services.h"
#include "run/run_args.h"
#include "run/run_error.h"
#include "util/host_facts.h"
#include "util/warnings.h"

namespace kiv {

/// What an ordinary run hands the sandbox besides its services; empty in a lockdown run.
struct SandboxInputs {
  ResolvedSecrets secrets;
  std::optional<std::filesystem::path> ssh_auth_sock;
};

/// One warning for each of the sandbox's two keys (`[sandbox].auth_key`, `[sandbox].sign_key`)
/// whose private key file is missing, or, where that is there, whose public half (".pub", the
/// file the sandbox sees) is: it names the file (escaped), what fails in the sandbox without it
/// (pushes over SSH; commits, which the sandbox signs) and `kiv setup` (with the run's
/// `--config` path, when it has one), which makes it. A file that is there, even an empty one,
/// gives none here.
Warnings missing_sandbox_key_warnings(const Config& config, const std::optional<std::string>& config_path);

/// In a lockdown run, stages the private copy of the agent's runtime and home into
/// `services` (its failure ends the run). Otherwise writes the guard files, resolves the
/// secrets, writes the sandbox git identity, says which of the keys the sandbox uses are
/// missing (`missing_sandbox_key_warnings`) and makes sure the ssh-agent runs (an agent
/// whose state could not be recorded goes into `services`, which stops it when the run
/// ends); each problem there is a warning. `profile` is the row of `args.agent`.
RunResult<SandboxInputs> prepare_sandbox_inputs(const RunArgs& args, const AgentProfile& profile, const Config& config,
                                                const ServiceProviders& available, const HostFacts& facts,
                                                HostServices& services);

}  // namespace kiv
