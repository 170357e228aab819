#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/bridge_log.h"
#include "bridges/desktop_operations.h"
#include "util/error.h"

namespace kiv {

/// The answer of the approval: deny, open the URL as given, or open it through the webview
/// relay.
enum class UrlOpenDecision { deny, open, proxy };

/// What the auth proxy server asks of the host, so that sessions can be driven by another
/// implementation. Shared by the listener thread and every session thread; every operation
/// may run on several threads at once.
class AuthProxyHost {
 public:
  virtual ~AuthProxyHost() = default;
  /// Whether the URL may be opened: auto-allowed, else asked. `callback_port` is the host
  /// loopback port on which the session relays a login callback, if it does; `can_proxy`
  /// offers the proxy option. A listener on the host is a decision of its own: an
  /// auto-allowed URL with a callback port is still asked about when something can ask.
  virtual UrlOpenDecision decide_url_open(std::string_view url, std::optional<std::uint16_t> callback_port,
                                          bool can_proxy) = 0;
  /// Whether a loopback URL can be reached through the webview relay.
  virtual bool can_proxy_url(std::string_view url) = 0;
  /// The relay URL that reaches the same loopback application, or why there is none.
  virtual Result<std::string> resolve_proxy_url(std::string_view url) = 0;
  /// Opens the URL in a host-UI window (in the browser when the run has no host UI).
  virtual Result<void> open_url_in_host_window(std::string_view url) = 0;
  /// Opens the URL in the desktop's default browser.
  virtual Result<void> open_url_externally(std::string_view url) = 0;
};

/// Runs `xdg-open` (found through `operations.find_program`) with `url`, standard streams on
/// the null device, and waits for it. Fails with "xdg-open failed to start: " and the
/// reason, or "xdg-open exited with " and the exit status.
Result<void> run_xdg_open(const DesktopOperations& operations, const std::string& url);

/// The approval dialog for `url`: its host, the URL without its query, and rows for the
/// callback relay with its port, and the proxy option when they apply.
HostDialog url_approval_dialog(std::string_view url, std::optional<std::uint16_t> callback_port, bool can_proxy);

/// The question for an auto-allowed `url` that wants a login callback on `callback_port`:
/// whether this computer may listen there for it. Its host, the URL without its query, the
/// port and the path that will be relayed; "Allow" (id "open") or "Cancel".
HostDialog callback_listener_dialog(std::string_view url, std::uint16_t callback_port);

/// The desktop implementation: configured auto-allow domains, else the approval dialog;
/// the browser through `xdg-open`; windows of the host-UI service; the webview relay. What
/// it opens is always the parsed URL's serialization, never the text as received. An
/// auto-allowed URL with a login callback opens only after `callback_listener_dialog` was
/// allowed, or without asking when no dialog tool is installed (the session then relays its
/// one callback request as for any URL); a tool that is there but fails denies.
class DesktopAuthProxyHost final : public AuthProxyHost {
 public:
  /// `log` takes the lines telling that a URL was denied for want of a dialog.
  DesktopAuthProxyHost(std::vector<std::string> auto_allow_domains, std::optional<std::filesystem::path> relay_socket,
                       std::optional<HostUiEndpoint> host_ui, DesktopOperations operations,
                       std::shared_ptr<BridgeLog> log = make_bridge_log());

  UrlOpenDecision decide_url_open(std::string_view url, std::optional<std::uint16_t> callback_port,
                                  bool can_proxy) override;
  bool can_proxy_url(std::string_view url) override;
  Result<std::string> resolve_proxy_url(std::string_view url) override;
  Result<void> open_url_in_host_window(std::string_view url) override;
  Result<void> open_url_externally(std::string_view url) override;

 private:
  std::vector<std::string> auto_allow_domains_;
  std::optional<std::filesystem::path> relay_socket_;
  std::optional<HostUiEndpoint> host_ui_;
  DesktopOperations operations_;
  std::shared_ptr<BridgeLog> log_;
  /// Every window this host opened, kept until the host is released.
  std::mutex windows_mutex_;
  std::vector<HostUiWindow> windows_;
  std::atomic<std::uint64_t> request_counter_{1};
};

}  // namespace kiv
