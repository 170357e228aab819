#pragma once

#include <string_view>
#include <vector>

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

}  // namespace kiv
