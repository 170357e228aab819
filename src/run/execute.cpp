/*
 * Runs podman by one of two paths, depending on whether secrets must be fetched, and turns its
 * failure into the run's error.
 */
#include "run/execute.h"

#include "run/termination_signals.h"

namespace kiv {

RunResult<int> execute_run(const PodmanHost& podman, const RunPlan& plan, const std::vector<std::string>& agent_args,
                           const std::vector<OnePasswordSource>& sources, const OnePasswordFetcher& fetch,
                           ImageState image) {
  // Both paths get the same termination check.
  const TerminationSignalCheck terminated{requested_termination_signal, termination_wake_descriptor()};
  auto exit_code = sources.empty()
                       ? run_podman(podman, plan, agent_args, image, terminated)
                       : run_podman_with_payloads(podman, plan, agent_args, sources, fetch, image, terminated);
  // Only a podman failure becomes an error; a container's nonzero exit code is returned as a
  // value.
  if (!exit_code) return std::unexpected(RunError::failure(exit_code.error().display()));
  return *exit_code;
}

}  // namespace kiv
