#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"
#include "util/owned_directory.h"

namespace kiv {

/// Writes the Node version launcher of an ordinary run as "kiv-node-runtime" (mode 0755) into
/// the run's own directory "kiv-node-launcher-<process_id>" in `runtime_dir` (private to the
/// user), for the container to mount read-only: the container's entry then writes nothing
/// for it. Such directories of earlier runs whose process is gone (killed runs) are removed
/// first. Dropping the guard removes the directory. The error is the failing step's.
Result<OwnedDirectory> write_node_launcher_directory(const std::filesystem::path& runtime_dir,
                                                     std::uint32_t process_id);

}  // namespace kiv
