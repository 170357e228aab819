#include "run/sandbox_stop.h"

#include "podman/container_kill.h"
#include "podman/container_watch.h"

namespace kiv {

SandboxStop sandbox_stop(const RunPlan& plan, const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                         std::uint32_t process_id) {
  SandboxStop stop;
  stop.processes = [files = container_files_directory(runtime_dir, process_id)]() -> Result<void> {
    auto killed = kill_container_processes(files);
    if (!killed) return std::unexpected(killed.error());
    return {};
  };
  stop.container = [podman, name = plan.container_name] { return kill_container(podman, name); };
  return stop;
}

}  // namespace kiv
