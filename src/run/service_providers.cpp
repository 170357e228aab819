// The one place that wires this build's service providers into the run's table.
#include <fmt/format.h>

#include "bridges/auth_proxy/auth_proxy_server.h"
#include "bridges/auth_proxy/auth_proxy_shim.h"
#include "bridges/clipboard/clipboard_assets.h"
#include "bridges/clipboard/clipboard_bridge.h"
#include "bridges/desktop_operations.h"
#include "bridges/host_ui/host_ui_service.h"
#include "bridges/webview_relay/relay_assets.h"
#include "bridges/webview_relay/webview_relay.h"
#include "run/host_services.h"
#include "secrets/onepassword_bootstrap.h"
#include "secrets/onepassword_payload.h"
#include "secrets/secret_resolution.h"
#include "secrets/ssh_agent.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// A guard that owns a per-run directory, as the run holds it.
template <typename Guard>
class HeldService final : public HostService {
 public:
  // Takes the guard by value and moves it in, so this object becomes the guard's single holder and
  // the guard lives exactly as long as the run keeps the service.
  explicit HeldService(Guard guard) : guard_(std::move(guard)) {}
  const std::filesystem::path& directory() const override { return guard_.directory(); }

 private:
  Guard guard_;
};

/// Wraps a started guard for the run; a start failure becomes the run's warning text.
template <typename Guard, typename StartError>
Result<std::unique_ptr<HostService>> hold(std::expected<Guard, StartError> started) {
  // The error text goes in as an argument to "{}" rather than as the format itself, so braces in
  // it are printed as they are.
  if (!started) return fail("{}", started.error().display());
  // Guard is deduced from what the start function returned, so one template serves each kind of
  // guard; the caller sees only the HostService interface.
  return std::make_unique<HeldService<Guard>>(std::move(*started));
}

/// The host-UI service as the run holds it.
class HeldHostUi final : public HostUiService {
 public:
  explicit HeldHostUi(HostUiServiceGuard guard) : guard_(std::move(guard)) {}
  // The guard's session directory answers for the directory that the run asks of each service.
  const std::filesystem::path& directory() const override { return guard_.session_dir(); }
  const std::string& session_id() const override { return guard_.session_id(); }
  const std::filesystem::path& diagnostics_log() const override { return guard_.log_path(); }
  HostUiEndpoint endpoint() const override { return guard_.endpoint(); }

 private:
  HostUiServiceGuard guard_;
};

// Only composes the path and creates nothing: runtime directory /run/user/1000, name "clipboard"
// and process id 4242 give /run/user/1000/kiv-clipboard-4242. Services of one process share the
// id, so each must pass a different name.
std::filesystem::path service_directory(const ServiceProviders::Location& location, std::string_view name) {
  return location.runtime_dir / fmt::format("kiv-{}-{}", name, location.process_id);
}

/// Free of the table's member names, which would hide the providers of the same name.
ServiceProviders provide() {
  // Filling the table starts nothing; each provider does its work when the run calls it. The
  // lambdas capture nothing, so the table stays valid after this function returns.
  ServiceProviders services;
  services.resolve_secrets = [](const Config& config) {
    Warnings warnings;
    ResolvedSecrets resolved =
        resolve_secrets(config.secrets, SecretLookupOps::production(), SecretCommandRunner::production(), warnings);
    // The list is local to this call, so it has to be printed before the return or its warnings
    // would be lost.
    print_warnings(warnings);
    return resolved;
  };
  services.ensure_ssh_agent = [](const Config& config) -> Result<SshAgentSetup> {
    std::vector<SshAgentKey> keys = {{config.auth_key, "auth"}, {config.sign_key, "signing"}};
    auto session = ensure_ssh_agent(config.cache_dir, keys, SshAgentOps::production());
    if (!session) return std::unexpected(Error(session.error().display()));
    // Here the warnings are not printed but travel to the caller with the socket.
    return SshAgentSetup{std::move(session->socket), std::move(session->warnings), std::move(session->unrecorded)};
  };
  // Does not go through hold, which would return a plain HostService and hide the session id, log
  // path and endpoint that HostUiService offers.
  services.start_host_ui = [](const ServiceProviders::Location& location, const std::string& session_id,
                              const HostUiConfig& config) -> Result<std::unique_ptr<HostUiService>> {
    auto started = start_host_ui_service(service_directory(location, "host-ui"), session_id, config);
    if (!started) return std::unexpected(Error(started.error().display()));
    return std::make_unique<HeldHostUi>(std::move(*started));
  };
  services.start_clipboard_bridge = [](const ServiceProviders::Location& location, const ClipboardConfig& config,
                                       const std::optional<HostUiEndpoint>& host_ui) {
    // The desktop operations are looked up at each start, not when the table is built.
    return hold(start_clipboard_bridge(service_directory(location, "clipboard"), config, host_ui,
                                       DesktopOperations::available(HostFacts::real())));
  };
  services.write_clipboard_assets = write_clipboard_assets;
  services.start_webview_relay = [](const ServiceProviders::Location& location) {
    return hold(start_webview_relay(service_directory(location, "webview-relay")));
  };
  services.write_webview_relay_assets = [](const std::filesystem::path& directory) {
    return write_webview_relay_assets(directory);
  };
  services.start_auth_proxy =
      [](const ServiceProviders::Location& location, const std::vector<std::string>& auto_allow_domains,
         const std::optional<std::filesystem::path>& relay_socket, const std::optional<HostUiEndpoint>& host_ui) {
        return hold(start_auth_proxy(service_directory(location, "auth-proxy"), auto_allow_domains, relay_socket,
                                     host_ui, DesktopOperations::available(HostFacts::real())));
      };
  services.write_auth_proxy_shim = write_auth_proxy_shim;
  // Gets the runtime directory itself instead of a Location, so no path is made with
  // service_directory here.
  services.write_onepassword_bootstrap = [](const std::filesystem::path& runtime_dir) {
    return hold(write_onepassword_bootstrap(runtime_dir));
  };
  services.fetch_onepassword_item = [](const OnePasswordSource& source) -> Result<UniqueFd> {
    auto payload = fetch_onepassword_item(source, "op");
    if (!payload) return std::unexpected(Error(payload.error().display()));
    // Only the descriptor leaves; the caller then owns it, and the rest of the payload is dropped
    // when the lambda ends.
    return std::move(payload->descriptor);
  };
  return services;
}

}  // namespace

// Builds a fresh table on each call.
ServiceProviders ServiceProviders::available() { return provide(); }

}  // namespace kiv
