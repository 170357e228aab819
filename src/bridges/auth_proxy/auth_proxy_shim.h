#pragma once

#include <filesystem>

#include "util/error.h"

namespace kiv {

/// Writes the in-sandbox shim "auth-proxy-shim" (mode 0755) into the auth proxy's directory;
/// the run mounts it as auth-proxy-shim, xdg-open and sensible-browser. Gives the reason of a
/// failure.
Result<void> write_auth_proxy_shim(const std::filesystem::path& directory);

}  // namespace kiv
