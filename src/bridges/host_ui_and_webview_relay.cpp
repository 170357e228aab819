/*
 * Fills three entries of the run's service table with functions that start the host-UI service,
 * start the webview relay and write the relay's assets. Both start functions name their directory
 * after the process id and reduce a typed start error to its display text. On success the returned
 * guard moves into a small adapter object, which the run holds through an interface.
 */
#include "bridges/host_ui_and_webview_relay.h"

#include "bridges/host_ui/host_ui_service.h"
#include "bridges/webview_relay/relay_assets.h"
#include "bridges/webview_relay/webview_relay.h"

namespace kiv {

namespace {

/// The host-UI service as the run holds it.
class RunHostUi final : public HostUiService {
 public:
  explicit RunHostUi(HostUiServiceGuard guard) : guard_(std::move(guard)) {}
  const std::filesystem::path& directory() const override { return guard_.session_dir(); }
  const std::string& session_id() const override { return guard_.session_id(); }
  const std::filesystem::path& diagnostics_log() const override { return guard_.log_path(); }
  HostUiEndpoint endpoint() const override { return guard_.endpoint(); }

 private:
  // Held by value, so destroying the adapter through the run's pointer also stops the tool and
  // removes its session directory.
  HostUiServiceGuard guard_;
};

/// The webview relay as the run holds it.
class RunWebviewRelay final : public HostService {
 public:
  explicit RunWebviewRelay(WebviewRelayGuard guard) : guard_(std::move(guard)) {}
  const std::filesystem::path& directory() const override { return guard_.directory(); }

 private:
  WebviewRelayGuard guard_;
};

}  // namespace

void provide_host_ui_and_webview_relay(RunServices& services) {
  services.start_host_ui = [](const ServiceLocation& location, const std::string& session_id,
                              const HostUiConfig& config) -> Result<std::unique_ptr<HostUiService>> {
    // With runtime directory "/run/x" and process id 42 the session directory is
    // "/run/x/kiv-host-ui-42", while the log goes to "/run/x/host-ui-logs" beside it.
    auto started = start_host_ui_service(location.runtime_dir / fmt::format("kiv-host-ui-{}", location.process_id),
                                         session_id, config);
    if (!started) return std::unexpected(Error(started.error().display()));
    return std::make_unique<RunHostUi>(std::move(*started));
  };
  services.start_webview_relay = [](const ServiceLocation& location) -> Result<std::unique_ptr<HostService>> {
    auto started = start_webview_relay(location.runtime_dir / fmt::format("kiv-webview-relay-{}", location.process_id));
    if (!started) return std::unexpected(Error(started.error().display()));
    return std::make_unique<RunWebviewRelay>(std::move(*started));
  };
  services.write_webview_relay_assets = [](const std::filesystem::path& directory) {
    return write_webview_relay_assets(directory);
  };
}

}  // namespace kiv
