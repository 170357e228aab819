/*
 * Writes the shim embedded in the program into the given directory as an executable file and
 * returns any write error.
 */
#include "bridges/auth_proxy/auth_proxy_shim.h"

#include "assets/asset_file.h"
#include "assets/embedded.h"

namespace kiv {

Result<void> write_auth_proxy_shim(const std::filesystem::path& directory) {
  return write_asset_file(AssetDirectory::of_the_run(directory), "auth-proxy-shim",
                          embedded_asset("bridges/auth-proxy-shim"), 0755);
}

}  // namespace kiv
