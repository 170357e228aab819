/*
 * Checks the agent's launcher in the leased runtime and turns its absence into a run failure.
 */
#include "run/agent_installed.h"

#include <fmt/format.h>

#include "agent_runtime/agent_launchers.h"
#include "agent_runtime/runtime_store.h"
#include "util/display_text.h"

namespace kiv {

RunResult<void> check_agent_installed(AgentKind agent, const RunPlan& plan) {
  const auto launcher = agent_launcher(agent);
  // Without a table entry or a lease there is nothing to look for, which passes as success rather
  // than as an error.
  if (!launcher || !plan.runtime_lease) return {};
  const auto& root = plan.runtime_lease->root();
  if (agent_launcher_present(root, agent)) return {};
  return std::unexpected(RunError::failure(
      fmt::format("{} is enabled but not installed in the agent runtime {}; run `kiv update-agents` to install it",
                  launcher->display_name, escaped_path(root))));
}

}  // namespace kiv
