#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/temporary_file.h"

namespace kiv {

/// "NAME=VALUE\n".
std::string format_env_assignment(const std::pair<std::string, std::string>& entry);

/// Writes podman's environment file "kiv-env.<pid>" in `runtime_directory`: mode 0600 from
/// the first byte, created exclusively and never through a link; bad names and values with
/// line breaks are refused before anything is written. The returned guard removes the file
/// when it drops.
Result<TemporaryFile> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::filesystem::path& runtime_directory, std::uint32_t process_id);

}  // namespace kiv
