/*
 * Fills the run's table of operations with two bridges: lambdas that start them and plain
 * functions that write their files. A start lambda derives the bridge's directory from the
 * location, starts the bridge and wraps the guard it gets back in a `HostService`, so that the run
 * owns either bridge through one interface. A start that fails yields an error and no service.
 */
#include "bridges/run_bridges.h"

#include <fmt/format.h>

#include "bridges/auth_proxy/auth_proxy_server.h"
#include "bridges/auth_proxy/auth_proxy_shim.h"
#include "bridges/clipboard/clipboard_assets.h"
#include "bridges/clipboard/clipboard_bridge.h"
#include "bridges/desktop_operations.h"

namespace kiv {

namespace {

/// A bridge guard as the run holds it.
template <typename Guard>
class BridgeService final : public HostService {
 public:
  explicit BridgeService(Guard guard) : guard_(std::move(guard)) {}
  const std::filesystem::path& directory() const override { return guard_.directory(); }

 private:
  // Held by value, so the guard lives exactly as long as this service.
  Guard guard_;
};

// The process id keeps runs sharing a runtime directory apart: "clipboard" and process 41 give
// `kiv-clipboard-41`.
std::filesystem::path service_directory(const ServiceLocation& location, std::string_view name) {
  return location.runtime_dir / fmt::format("kiv-{}-{}", name, location.process_id);
}

}  // namespace

void provide_auth_proxy_and_clipboard(RunServices& services) {
  services.start_clipboard_bridge =
      [](const ServiceLocation& location, const ClipboardConfig& config,
         const std::optional<HostUiEndpoint>& host_ui) -> Result<std::unique_ptr<HostService>> {
    // The desktop operations are looked up at each start, not when the table is filled.
    auto started = start_clipboard_bridge(service_directory(location, "clipboard"), config, host_ui,
                                          DesktopOperations::available(HostFacts::real()));
    if (!started) return fail("{}", started.error().display());
    return std::make_unique<BridgeService<ClipboardBridgeGuard>>(std::move(*started));
  };
  services.write_clipboard_assets = write_clipboard_assets;
  services.start_auth_proxy = [](const ServiceLocation& location, const std::vector<std::string>& auto_allow_domains,
                                 const std::optional<std::filesystem::path>& relay_socket,
                                 const std::optional<HostUiEndpoint>& host_ui) -> Result<std::unique_ptr<HostService>> {
    auto started = start_auth_proxy(service_directory(location, "auth-proxy"), auto_allow_domains, relay_socket,
                                    host_ui, DesktopOperations::available(HostFacts::real()));
    // Passed as an argument, so braces in the error text are not read as format fields.
    if (!started) return fail("{}", started.error().display());
    return std::make_unique<BridgeService<AuthProxyGuard>>(std::move(*started));
  };
  services.write_auth_proxy_shim = write_auth_proxy_shim;
}

}  // namespace kiv
