/*
 * Copies a fixed table of embedded files into the clipboard directory, each with its own mode.
 */
#include "bridges/clipboard/clipboard_assets.h"

#include <array>
#include <string_view>

#include "assets/asset_file.h"
#include "assets/embedded.h"

namespace kiv {

Result<void> write_clipboard_assets(const std::filesystem::path& directory) {
  struct Asset {
    std::string_view subdirectory;
    std::string_view name;
    std::string_view embedded;
    unsigned mode;
  };
  constexpr std::array<Asset, 4> assets = {{
      {"", "clipboard-shim", "bridges/clipboard-shim", 0755},
      {"pi-extension", "index.ts", "bridges/pi-extension/index.ts", 0644},
      {"pi-extension", "editor.mjs", "bridges/pi-extension/editor.mjs", 0644},
      {"pi-extension", "bridge.mjs", "bridges/pi-extension/bridge.mjs", 0644},
  }};
  for (const Asset& asset : assets) {
    // The target is built anew from the base directory for each entry, so one entry's subdirectory
    // does not carry over to the next. A failure returns at once, and entries already written are
    // not removed here.
    AssetDirectory target = AssetDirectory::of_the_run(directory);
    if (!asset.subdirectory.empty()) target = target / asset.subdirectory;
    if (auto written = write_asset_file(target, asset.name, embedded_asset(asset.embedded), asset.mode); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace kiv
