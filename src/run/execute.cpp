#include "run/execute.h"

#include "run/termination_signals.h"

namespace kiv {

RunResult<int> execute_run(const PodmanHost& podman, const RunPlan& plan, const std::vector<std::string>& agent_args,
                           const std::vector<OnePasswordSource>& sources, const OnePasswordFetcher& fetch,
                           ImageState image) {
  auto exit_code = sources.empty() ? run_podman(podman, plan, agent_args, image, requested_termination_signal)
                                   : run_podman_with_payloads(podman, plan, agent_args, sources, fetch, image,
                                                              requested_termination_signal);
  if (!exit_code) return std::unexpected(RunError::failure(exit_code.error().display()));
  return *exit_code;
}

}  // namespace kiv
