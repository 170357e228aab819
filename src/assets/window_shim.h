#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// The directory of the window shim's source tree inside the image build context.
inline constexpr std::string_view WINDOW_SHIM_DIRECTORY = "vistrel-shim";

/// One built-in file of the window shim's source tree.
struct WindowShimSource {
  std::string_view file_name;  ///< name inside "vistrel-shim"
  std::string_view content;
};

/// The shim's build manifest first, then its sources in the order entry point, socket
/// connection, bridge.
std::vector<WindowShimSource> window_shim_sources();

/// Writes the shim's source tree as "vistrel-shim" in `build_context` with
/// `write_asset_file` (no mode change, older files overwritten), in the order of
/// `window_shim_sources`. Stops at the first I/O error and returns it.
Result<void> write_vistrel_shim_sources(const std::filesystem::path& build_context);

}  // namespace kiv
