#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridges/accept_loop.h"
#include "bridges/auth_proxy/auth_proxy_host.h"
#include "bridges/bridge_log.h"
#include "bridges/desktop_operations.h"
#include "util/error.h"
#include "util/owned_directory.h"
#include "util/unique_fd.h"

namespace kiv {

/// Why the auth proxy could not be started. Its display follows "warning: auth proxy: ".
struct AuthProxyStartError {
  /// The directory could not be created or given mode 0700.
  struct CreateDir {
    std::string cause;
    bool operator==(const CreateDir&) const = default;
  };
  /// The socket could not be bound, or its watch started.
  struct Bind {
    std::string cause;
    bool operator==(const Bind&) const = default;
  };
  std::variant<CreateDir, Bind> kind;
  bool operator==(const AuthProxyStartError&) const = default;

  /// "auth proxy: failed to create runtime dir: <cause>" or "auth proxy: failed to bind
  /// socket: <cause>".
  std::string display() const;
};

/// How long a session waits at each step, and how much it reads. Tests shorten them.
struct AuthProxyLimits {
  /// For the shim's first line, and for each byte of the browser's request.
  std::chrono::milliseconds shim_request_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds browser_read_timeout{std::chrono::seconds(300)};
  /// For the shim's answer to a relayed callback.
  std::chrono::milliseconds callback_answer_timeout{std::chrono::seconds(60)};
  /// For the browser's callback once the URL was opened: a listener on the host's loopback
  /// stays open no longer than a login takes.
  std::chrono::milliseconds callback_wait{std::chrono::minutes(5)};
  /// The shim's first line ("open_url").
  std::size_t max_request_line = 1024 * 1024;
  /// The shim's answer to a callback, which carries the page the browser shows.
  std::size_t max_answer_line = 8 * 1024 * 1024;
};

/// A running auth proxy: "auth-proxy.sock" in its directory, watched by the process's listener
/// thread, with one detached thread per session. Dropping it stops the watch and closes the
/// socket (sessions under way go on by themselves) and removes the directory with everything
/// in it.
class AuthProxyGuard {
 public:
  /// The per-run directory the run mounts at /run/kiv-auth-proxy.
  const std::filesystem::path& directory() const { return directory_.path(); }
  /// "auth-proxy.sock" in the directory.
  std::filesystem::path socket_path() const { return directory_.path() / "auth-proxy.sock"; }

 private:
  friend std::expected<AuthProxyGuard, AuthProxyStartError> bind_auth_proxy_server(const std::filesystem::path&,
                                                                                   std::shared_ptr<AuthProxyHost>,
                                                                                   const AuthProxyLimits&,
                                                                                   std::shared_ptr<BridgeLog>);

  // The socket is no longer watched, and closed, before the directory is removed.
  OwnedDirectory directory_;
  AcceptLoop accept_loop_;
};

/// Creates `directory` with its parents, sets its mode to 0700, removes a stale
/// "auth-proxy.sock" there, binds the socket and has the listener thread watch it, serving every
/// connection with `handle_auth_proxy_session` on `host`; session and accept errors go to
/// `log`. On a failure the directory stays.
std::expected<AuthProxyGuard, AuthProxyStartError> bind_auth_proxy_server(
    const std::filesystem::path& directory, std::shared_ptr<AuthProxyHost> host, const AuthProxyLimits& limits = {},
    std::shared_ptr<BridgeLog> log = make_bridge_log());

/// `bind_auth_proxy_server` with a `DesktopAuthProxyHost` made of the rest; both write to one
/// log.
std::expected<AuthProxyGuard, AuthProxyStartError> start_auth_proxy(const std::filesystem::path& directory,
                                                                    std::vector<std::string> auto_allow_domains,
                                                                    std::optional<std::filesystem::path> relay_socket,
                                                                    std::optional<HostUiEndpoint> host_ui,
                                                                    DesktopOperations operations);

/// Serves one shim connection (which the caller closes afterwards): reads "open_url", asks
/// `host`, answers "prompt_result", opens the URL and, with a callback port, relays the host
/// browser's one callback request to the shim and its answer back. The callback listener
/// takes exactly one request on the path of the URL's loopback redirect and then closes;
/// a request on another path is answered 404 without using that one request. An error is a
/// fault of the connection or of the callback relay, for the caller to print; a connection
/// closed before its first byte is no error.
Result<void> handle_auth_proxy_session(int shim, AuthProxyHost& host, const AuthProxyLimits& limits = {});

}  // namespace kiv
