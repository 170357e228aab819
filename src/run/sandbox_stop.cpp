#include "run/sandbox_stop.h"

#include "podman/container_kill.h"
#include "podman/container_watch.h"

namespace kiv {

SandboxStop sandbox_stop(const std::string& container_name, const PodmanHost& podman,
                         const std::filesystem::path& container_files) {
  SandboxStop stop;
  stop.processes = [files = container_files]() -> Result<void> {
    auto killed = kill_container_processes(files);
    if (!killed) return std::unexpected(killed.error());
    return {};
  };
  stop.container = [podman, name = container_name] { return kill_container(podman, name); };
  return stop;
}

SandboxStop sandbox_stop(const RunPlan& plan, const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                         std::uint32_t process_id) {
  return sandbox_stop(plan.container_name, podman, container_files_directory(runtime_dir, process_id));
}

}  // namespace kiv
