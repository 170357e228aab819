#include "assets/window_shim.h"

#include "assets/asset_file.h"
#include "assets/embedded.h"

namespace kiv {

std::vector<WindowShimSource> window_shim_sources() {
  std::vector<WindowShimSource> sources;
  for (std::string_view name : {"Makefile", "main.cpp", "socket_connection.hpp", "bridge.hpp"}) {
    sources.push_back({name, embedded_asset(std::string("window_shim/") + std::string(name))});
  }
  return sources;
}

Result<void> write_vistrel_shim_sources(const std::filesystem::path& build_context) {
  std::filesystem::path directory = build_context / WINDOW_SHIM_DIRECTORY;
  for (const WindowShimSource& source : window_shim_sources()) {
    if (auto written = write_asset_file(directory, source.file_name, source.content); !written) return written;
  }
  return {};
}

}  // namespace kiv
