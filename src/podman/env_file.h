#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/private_run_file.h"

namespace kiv {

/// "NAME=VALUE\n".
std::string format_env_assignment(const std::pair<std::string, std::string>& entry);

/// Podman's environment file of one run, owned: dropping it removes the file.
using PodmanEnvFile = PrivateRunFile;

/// Writes podman's environment file "kiv-env.<pid>" in `runtime_directory` as
/// `write_private_run_file` writes a run's file (mode 0600, never through a link, stale files
/// of gone runs removed first: they hold secrets); bad names and values with line breaks are
/// refused before anything is written.
Result<PodmanEnvFile> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::filesystem::path& runtime_directory, std::uint32_t process_id);

}  // namespace kiv
