#pragma once

#include <cstdint>
#include <filesystem>

#include "git_protection/sandbox_stopper.h"
#include "plan/build.h"
#include "podman/host.h"

namespace kiv {

/// How the watcher of the git directories stops the sandbox of `plan`: it kills the
/// container's processes through the files the container's watch keeps for `process_id` in
/// `runtime_dir` (`kill_container_processes`) and has `podman` kill `plan.container_name`.
SandboxStop sandbox_stop(const RunPlan& plan, const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                         std::uint32_t process_id);

/// The same for the container `container_name` whose watched files are `container_files`.
SandboxStop sandbox_stop(const std::string& container_name, const PodmanHost& podman,
                         const std::filesystem::path& container_files);

}  // namespace kiv
