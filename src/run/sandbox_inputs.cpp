#include "run/sandbox_inputs.h"

#include <fmt/format.h>

#include "run/guard_files.h"
#include "run/sandbox_git_identity.h"
#include "util/warnings.h"

namespace kiv {

namespace {

constexpr std::string_view SIGNING_KEY_IN_CONTAINER = "/home/dev/.ssh/kiv-agent-signing.pub";

}  // namespace

RunResult<SandboxInputs> prepare_sandbox_inputs(const RunArgs& args, const AgentProfile& profile, const Config& config,
                                                const ServiceProviders& available, const HostFacts& facts,
                                                HostServices& services) {
  if (args.lockdown) {
    auto staged = stage_lockdown_runtime(profile, config, !args.yolo, facts);
    if (!staged) return std::unexpected(RunError::failure(staged.error().display()));
    services.staging.emplace(std::move(*staged));
    return SandboxInputs{};
  }
  Warnings guard_warnings;
  write_guard_files(profile, config, guard_warnings);
  print_warnings(guard_warnings);
  SandboxInputs inputs;
  inputs.secrets = available.resolve_secrets(config);
  if (auto identity = bootstrap_git_identity(config.gitconfig_path, SIGNING_KEY_IN_CONTAINER); !identity) {
    warn("git config bootstrap failed: " + identity.error().display());
  }
  if (auto agent = available.ensure_ssh_agent(config)) {
    for (const std::string& warning : agent->warnings) warn(warning);
    inputs.ssh_auth_sock = agent->socket;
    services.unrecorded_ssh_agent = std::move(agent->unrecorded);
  } else {
    warn("SSH agent setup failed: " + agent.error().display());
  }
  return inputs;
}

}  // namespace kiv
