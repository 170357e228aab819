#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/mount_spec.h"
#include "plan/build.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv {

/// "ro" or "rw".
std::string_view display_mount_mode(MountMode mode);

/// The words of podman's run command for `plan` (starting with "run", without the program
/// name); the caller appends the agent's arguments.
std::vector<std::string> build_podman_run_args(const RunPlan& plan, const std::filesystem::path& env_file);

/// One "--build-arg" value.
using BuildArg = std::pair<std::string, std::string>;

/// The words of podman's build command (starting with "build", without the program name).
std::vector<std::string> build_image_build_args(std::string_view image, const std::filesystem::path& containerfile,
                                                const std::filesystem::path& context, const std::vector<BuildArg>& args,
                                                bool pull);

/// The value of the build argument EXTRA_TOOL_DOWNLOADS_B64: the compact JSON lock in Base64.
std::string encode_tool_download_lock_b64(const std::vector<LockedToolDownload>& entries);

}  // namespace kiv
