#pragma once

#include <filesystem>

#include "util/error.h"

namespace kiv {

/// Writes the sandbox side of the relay into its directory: "webview-relay-shim" (the entry
/// script starts it with python3) and then "kiv-webview-url" (the run mounts it into the
/// sandbox's local bin directory), each replacing an older file, mode 0755. Returns the first
/// I/O error; the second file is not written when the first fails.
Result<void> write_webview_relay_assets(const std::filesystem::path& relay_dir);

}  // namespace kiv
