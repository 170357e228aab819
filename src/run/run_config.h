#pragma once

#include <optional>
#include <string>

#include "agents/agent_kind.h"
#include "config/config.h"
#include "git/repository.h"
#include "run/run_error.h"

namespace kiv {

/// The message for an agent that `[sandbox].enabled_agents` does not list; nothing when the
/// agent may run (shell always may).
std::optional<std::string> disabled_agent_message(AgentKind agent, const Config& config);

/// The configuration of the run: `config_path` or the default file, with the repository's
/// trusted overlay (found through `git`, whose answer is waited for once the global file has
/// been read), and the agent enabled in it. A configuration that
/// cannot be loaded ends the run with the loader's code (its messages printed); a termination
/// signal at the trust question ends it with 128 + the signal's number; a disabled agent is a
/// usage error.
RunResult<Config> load_run_config(AgentKind agent, const std::optional<std::string>& config_path,
                                  GitRepositoryQuery& git);

}  // namespace kiv
