/*
 * Writes the relay's two sandbox scripts from the assets embedded in this program, where each is
 * stored under the same name it gets on disk.
 */
#include "bridges/webview_relay/relay_assets.h"

#include "assets/asset_file.h"
#include "assets/embedded.h"

namespace kiv {

Result<void> write_webview_relay_assets(const std::filesystem::path& relay_dir) {
  for (std::string_view name : {"webview-relay-shim", "kiv-webview-url"}) {
    auto written = write_asset_file(AssetDirectory::of_the_run(relay_dir), name,
                                    embedded_asset(fmt::format("bridges/webview_relay/{}", name)), 0755);
    if (!written) return written;
  }
  return {};
}

}  // namespace kiv
