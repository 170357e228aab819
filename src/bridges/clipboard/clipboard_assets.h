#pragma once

#include <filesystem>

#include "util/error.h"

namespace kiv {

/// Writes the in-sandbox side of the clipboard bridge into its directory, in this order:
/// "clipboard-shim" (mode 0755), which the run mounts as wl-paste and wl-copy, and the pi
/// paste extension "pi-extension/index.ts", "editor.mjs" and "bridge.mjs" (mode 0644).
/// Stops at the first failure and gives its reason.
Result<void> write_clipboard_assets(const std::filesystem::path& directory);

}  // namespace kiv
