#pragma once

#include "agents/agent_kind.h"
#include "plan/build.h"
#include "run/run_error.h"

namespace kiv {

/// Stops a run of `agent` before podman when the runtime generation the plan leased lacks
/// the agent's launcher (nothing installed yet, or the agent was enabled after the last
/// update): exit code 1 with a message that names `kiv update-agents`. Installed is judged by
/// the launcher table, as the doctor judges it. `shell` and plans without a lease pass.
RunResult<void> check_agent_installed(AgentKind agent, const RunPlan& plan);

}  // namespace kiv
