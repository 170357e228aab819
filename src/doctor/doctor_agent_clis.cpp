/*
 * Takes a lease on the agent runtime, then turns each enabled agent's launcher, looked up under
 * the leased root, into an OK or a warning; nothing here adds a failure.
 */
#include "doctor/doctor_agent_clis.h"

#include <fmt/format.h>

#include "agent_runtime/agent_launchers.h"
#include "agent_runtime/runtime_store.h"
#include "util/display_text.h"

namespace kiv {

void check_agent_clis(DoctorReport& report, const Config& config) {
  report_heading(report, "Agent CLIs");
  // Taken before the test for an empty agent list, so an invalid runtime selection is warned about
  // even with no agent enabled.
  auto lease = acquire_runtime_lease(config.cache_dir);
  if (!lease) {
    report_warn(report, fmt::format("agent runtime selection invalid: {}", lease.error().display()));
    return;
  }
  if (config.enabled_agents.empty()) {
    report_ok(report, "no agent CLIs enabled; shell remains available");
    return;
  }
  const std::filesystem::path& root = (*lease)->root();
  for (AgentKind agent : config.enabled_agents) {
    auto launcher = agent_launcher(agent);
    // An agent without a launcher entry gets no finding at all.
    if (!launcher) continue;
    const std::filesystem::path path = root / launcher->relative_path;
    if (agent_launcher_present(root, agent)) {
      report_ok(report, fmt::format("{} runtime present: {}", launcher->display_name, escaped_path(path)));
    } else {
      report_warn(report, fmt::format("{} runtime missing: {}", launcher->display_name, escaped_path(path)));
    }
  }
}

}  // namespace kiv
