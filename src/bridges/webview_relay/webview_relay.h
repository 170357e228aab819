#pragma once

// The webview relay: a program in the sandbox registers a sandbox port on "relay.sock"; the
// host binds a listener on 127.0.0.1 for it and answers with its URL; every request the host
// browser sends there is forwarded to the sandbox's relay shim over "upstream.sock".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridges/bridge_log.h"
#include "bridges/webview_relay/relay_http.h"
#include "util/error.h"
#include "util/owned_directory.h"

namespace kiv {

/// Why the relay could not be started. Its display is the text the run prints after
/// "warning: webview relay: ".
struct WebviewRelayError {
  struct CreateRuntimeDir {
    std::string cause;
  };
  struct BindRegisterSocket {
    std::string cause;
  };
  std::variant<CreateRuntimeDir, BindRegisterSocket> kind;

  /// "webview relay: failed to create runtime dir: {}" or "webview relay: failed to bind
  /// register socket: {}".
  std::string display() const;
};

/// Bounds of what the sandbox can make the relay hold.
struct WebviewRelayLimits {
  /// The time a registration connection has to send its whole line (and take its answer):
  /// an idle connection must not hold one of the few registration workers for long.
  std::chrono::milliseconds registration_timeout{5000};
  std::size_t max_registration_line = 64 * 1024;
  /// Host listeners per run; a registration beyond it is refused.
  std::size_t max_listeners = 256;
  /// Connections handled at once on "relay.sock"; more are answered
  /// {"ok":false,"error":"busy"} at once and closed (the in-sandbox client tries again).
  std::size_t max_registration_connections = 32;
  /// Browser connections handled at once over all listeners; more get 503.
  std::size_t max_http_connections = 64;
  RelayHttpLimits http;
};

class RelayServer;

/// The running relay. Dropping it stops the registration socket, every host listener and
/// every connection being handled (their threads are joined), then removes the directory.
class WebviewRelayGuard {
 public:
  /// The relay directory, mode 0700.
  const std::filesystem::path& directory() const { return directory_.path(); }
  /// "relay.sock" in the directory.
  std::filesystem::path socket_path() const { return directory_.path() / "relay.sock"; }
  /// The host ports handed out so far, in registration order.
  std::vector<std::uint16_t> host_ports() const;

  WebviewRelayGuard(WebviewRelayGuard&&) noexcept;
  WebviewRelayGuard& operator=(WebviewRelayGuard&&) noexcept;
  ~WebviewRelayGuard();

 private:
  friend std::expected<WebviewRelayGuard, WebviewRelayError> start_webview_relay(const std::filesystem::path&,
                                                                                 const WebviewRelayLimits&,
                                                                                 std::shared_ptr<BridgeLog>);
  WebviewRelayGuard(OwnedDirectory directory, std::unique_ptr<RelayServer> server);

  // The server stops (threads joined, sockets closed) before the directory is removed.
  OwnedDirectory directory_;
  std::unique_ptr<RelayServer> server_;
};

/// Starts the relay in `relay_dir`: creates it (mode 0700), replaces a stale "relay.sock",
/// binds and listens there and has the listener thread watch it. Faults of registrations,
/// browser connections and accepts go to `log` as "register client error", "client error"
/// and "register accept error" or "http accept error".
std::expected<WebviewRelayGuard, WebviewRelayError> start_webview_relay(
    const std::filesystem::path& relay_dir, const WebviewRelayLimits& limits = {},
    std::shared_ptr<BridgeLog> log = make_bridge_log());

/// Registers `port` with `base_path` on the relay listening at `socket_path` and returns the
/// URL of its host listener. Only this program's own relay is asked (the socket's peer must be
/// this process), and its answer is used only when it is "http://127.0.0.1:<port>/..." for a
/// port this program's relay bound. Failures: the connection's, write's or read's system
/// error, the reply's "error", "unknown relay registration error", "relay response omitted
/// url", "relay returned an unexpected URL: {url}".
Result<std::string> register_relay_port(const std::filesystem::path& socket_path, std::uint16_t port,
                                        std::string_view base_path);

/// "relay registration failed: {e}".
std::string relay_registration_error(const Error& error);

}  // namespace kiv
