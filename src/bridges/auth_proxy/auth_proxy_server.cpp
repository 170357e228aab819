#include "bridges/auth_proxy/auth_proxy_server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "bridges/auth_proxy/callback_http.h"
#include "bridges/auth_proxy/messages.h"
#include "bridges/auth_proxy/url_decisions.h"
#include "bridges/webview_relay/relay_http.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/socket_io.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view socket_name = "auth-proxy.sock";
constexpr std::string_view unknown_session = "unknown";

Result<void> send_message(int shim, ProxyMessage message) {
  // The object and its line feed go out as two writes, as the shim's reader expects nothing
  // else of the framing.
  if (auto sent = send_all(shim, serialize_proxy_message(message)); !sent) return sent;
  return send_all(shim, "\n");
}

Result<void> send_error(int shim, const std::string& session_id, std::string message) {
  return send_message(shim, ProxyMessage{ProxyMessage::Error{session_id, std::move(message)}});
}

Result<void> send_complete(int shim, const std::string& session_id) {
  return send_message(shim, ProxyMessage{ProxyMessage::SessionComplete{session_id}});
}

/// The next message from the shim, of at most `max_bytes`; nothing when it closed the
/// connection before a byte.
Result<std::optional<ShimMessage>> read_shim_message(LineReader& reader, std::size_t max_bytes,
                                                     std::chrono::milliseconds timeout) {
  reader.set_max_line(max_bytes);
  auto line = reader.read_line(IoWait{timeout, std::nullopt, nullptr});
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::optional<ShimMessage>();
  if (!is_valid_utf8(**line)) return fail("stream did not contain valid UTF-8");
  auto message = parse_shim_message(**line);
  if (!message) return fail("{}", message.error().display());
  return std::optional<ShimMessage>(std::move(*message));
}

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait < std::chrono::seconds(1)) return fmt::format("{} milliseconds", wait.count());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seconds >= 60 && seconds % 60 == 0) return fmt::format("{} minute{}", seconds / 60, seconds == 60 ? "" : "s");
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

/// The first connection on any of `listeners`, or an ETIMEDOUT failure at `deadline`.
Result<UniqueFd> accept_first(const std::vector<UniqueFd>& listeners, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> watched;
  for (const UniqueFd& listener : listeners) watched.push_back(pollfd{listener.get(), POLLIN, 0});
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return os_failure(ETIMEDOUT);
    int ready = poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    for (const pollfd& entry : watched) {
      if (entry.revents != 0) return accept_connection(entry.fd);
    }
  }
}

/// The callback port the shim announced, checked against the URL itself: the host listens
/// only where the URL's own loopback redirect sends the browser, and never on a privileged
/// port, so a sandbox cannot open a listener on a port of its choosing.
Result<LoopbackRedirect> checked_callback_redirect(const ShimMessage::OpenUrl& open) {
  const std::uint16_t port = *open.callback_port;
  auto redirect = find_loopback_redirect(open.url);
  if (!redirect || redirect->port != port) {
    return fail("callback port {} is not the port of the URL's loopback redirect", port);
  }
  if (port < 1024) return fail("callback port {} is below 1024", port);
  return *redirect;
}

/// Listens on the callback port before the browser is sent off, on 127.0.0.1 and, when the
/// redirect names it, on [::1] too.
Result<std::vector<UniqueFd>> listen_for_callback(const LoopbackRedirect& redirect) {
  std::vector<UniqueFd> listeners;
  const std::uint16_t port = redirect.port;
  auto ipv4 = listen_loopback_tcp(LoopbackAddress::ipv4, port, 1);
  if (!ipv4) return fail("failed to listen on 127.0.0.1:{}: {}", port, ipv4.error().display());
  listeners.push_back(std::move(*ipv4));
  if (redirect.ipv6) {
    auto ipv6 = listen_loopback_tcp(LoopbackAddress::ipv6, port, 1);
    if (!ipv6) return fail("failed to listen on [::1]:{}: {}", port, ipv6.error().display());
    listeners.push_back(std::move(*ipv6));
  }
  return listeners;
}

/// The browser's login callback: the first request to the redirect's path, with its
/// connection. Requests to other paths are answered 404 and the wait goes on, so a stray
/// request (a local program probing the port) neither reaches the sandbox nor spoils the
/// login. A connection that does not deliver a readable request ends the wait with its fault;
/// nothing means that no callback came within the wait.
struct LoginCallback {
  UniqueFd browser;
  CallbackHttpRequest request;
};

Result<std::optional<LoginCallback>> receive_login_callback(const std::vector<UniqueFd>& listeners,
                                                            const LoopbackRedirect& redirect,
                                                            const AuthProxyLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.callback_wait;
  while (true) {
    auto browser = accept_first(listeners, deadline);
    if (!browser) {
      if (browser.error().os_code == ETIMEDOUT) return std::optional<LoginCallback>();
      return std::unexpected(browser.error());
    }
    // Stray connections must not keep the port open past the wait.
    auto request = read_callback_request(browser->get(), IoWait{limits.browser_read_timeout, deadline, nullptr});
    if (!request) return std::unexpected(request.error());
    if (is_callback_target(request->path, redirect.path)) {
      return std::optional<LoginCallback>(LoginCallback{std::move(*browser), std::move(*request)});
    }
    (void)send_all(browser->get(), plain_http_response(404, "Not Found", "Not the login callback of this sandbox.\n"));
  }
}

Result<void> relay_callback(int shim, LineReader& reader, const ShimMessage::OpenUrl& open,
                            const LoopbackRedirect& redirect, const std::string& target, AuthProxyHost& host,
                            const AuthProxyLimits& limits) {
  const std::string& id = open.session_id;
  auto listeners = listen_for_callback(redirect);
  if (!listeners) {
    // Told to the shim too, so the tool's user does not only see the connection close.
    (void)send_error(shim, id, fmt::format("cannot receive the login callback: {}", listeners.error().display()));
    return std::unexpected(listeners.error());
  }
  if (auto opened = host.open_url_externally(target); !opened) {
    listeners->clear();
    return send_error(shim, id, "failed to open browser: " + opened.error().display());
  }
  auto callback = receive_login_callback(*listeners, redirect, limits);
  // One request is relayed; later connections to the port find nobody listening.
  listeners->clear();
  if (!callback) return std::unexpected(callback.error());
  if (!*callback) {
    std::string reason = fmt::format("no login callback arrived within {}", describe_wait(limits.callback_wait));
    (void)send_error(shim, id, reason);
    return fail("{}", reason);
  }
  auto& [browser, request] = **callback;
  ProxyMessage::CallbackRequest relayed{id,
                                        id + "-cb",
                                        std::move(request.method),
                                        std::move(request.path),
                                        std::move(request.headers),
                                        std::move(request.body)};
  if (auto sent = send_message(shim, ProxyMessage{std::move(relayed)}); !sent) return sent;
  auto answer = read_shim_message(reader, limits.max_answer_line, limits.callback_answer_timeout);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return fail("the shim closed the connection before answering the login callback");
  Result<void> written;
  if (const auto* response = std::get_if<ShimMessage::CallbackResponse>(&(*answer)->kind)) {
    written = write_callback_http_response(browser.get(), response->status, response->headers, response->body);
  } else {
    written = write_callback_http_response(browser.get(), 502, {{"Content-Type", "text/plain"}},
                                           "auth proxy: unexpected response from container");
  }
  if (!written) return written;
  return send_complete(shim, id);
}

void print_session_error(BridgeLog& log, const Error& error) {
  // Parser errors quote what the sandbox sent; such text is shown quoted whole when it holds
  // anything that needs escaping.
  std::string text = error.display();
  std::string quoted = quoted_for_message(text);
  log.write(BridgeSource::auth_proxy, "session error", quoted == "\"" + text + "\"" ? text : quoted);
}

}  // namespace

std::string AuthProxyStartError::display() const {
  if (const auto* create = std::get_if<CreateDir>(&kind)) {
    return "auth proxy: failed to create runtime dir: " + create->cause;
  }
  return "auth proxy: failed to bind socket: " + std::get<Bind>(kind).cause;
}

Result<void> handle_auth_proxy_session(int shim, AuthProxyHost& host, const AuthProxyLimits& limits) {
  LineReader reader(shim, limits.max_request_line);
  auto first = read_shim_message(reader, limits.max_request_line, limits.shim_request_timeout);
  if (!first) return std::unexpected(first.error());
  if (!*first) return {};
  const auto* open = std::get_if<ShimMessage::OpenUrl>(&(*first)->kind);
  if (open == nullptr) {
    return send_error(shim, std::string(unknown_session), "expected open_url as first message");
  }
  const std::string& id = open->session_id;
  // Only what the parser reads as http or https is offered to anybody, so that the dialog,
  // the auto-allow rules and the browser all see the same URL.
  if (auto openable = parse_openable_url(open->url); !openable) {
    return send_error(shim, id, "refusing to open URL: " + openable.error().display());
  }
  std::optional<LoopbackRedirect> redirect;
  if (open->callback_port) {
    auto checked = checked_callback_redirect(*open);
    if (!checked) return send_error(shim, id, checked.error().display());
    redirect = *checked;
  }
  const bool can_proxy = host.can_proxy_url(open->url);
  const UrlOpenDecision decision = host.decide_url_open(open->url, open->callback_port, can_proxy);
  ProxyMessage::PromptResult prompt{id, decision != UrlOpenDecision::deny};
  if (auto sent = send_message(shim, ProxyMessage{prompt}); !sent) return sent;
  if (decision == UrlOpenDecision::deny) return send_complete(shim, id);
  if (decision == UrlOpenDecision::proxy && !can_proxy) {
    return send_error(shim, id, "proxy option is unavailable for this URL");
  }
  std::string target = open->url;
  if (decision == UrlOpenDecision::proxy) {
    auto relay = host.resolve_proxy_url(open->url);
    if (!relay) return send_error(shim, id, "failed to resolve proxied URL: " + relay.error().display());
    target = std::move(*relay);
  }
  if (redirect) return relay_callback(shim, reader, *open, *redirect, target, host, limits);
  auto opened =
      decision == UrlOpenDecision::open ? host.open_url_externally(target) : host.open_url_in_host_window(target);
  if (!opened) return send_error(shim, id, "failed to open target URL: " + opened.error().display());
  return send_complete(shim, id);
}

std::expected<AuthProxyGuard, AuthProxyStartError> bind_auth_proxy_server(const std::filesystem::path& directory,
                                                                          std::shared_ptr<AuthProxyHost> host,
                                                                          const AuthProxyLimits& limits,
                                                                          std::shared_ptr<BridgeLog> log) {
  using Failure = std::unexpected<AuthProxyStartError>;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return Failure(AuthProxyStartError{AuthProxyStartError::CreateDir{os_error_text(error.value())}});
  if (chmod(directory.c_str(), 0700) != 0) {
    return Failure(AuthProxyStartError{AuthProxyStartError::CreateDir{os_error_text(errno)}});
  }
  const std::filesystem::path socket_path = directory / socket_name;
  (void)::unlink(socket_path.c_str());
  auto listener = listen_unix_socket(socket_path);
  if (!listener) return Failure(AuthProxyStartError{AuthProxyStartError::Bind{listener.error().display()}});
  auto serve = [host, limits, log](UniqueFd connection) {
    // Printed before the connection closes, so the shim never outlives the report of its fault.
    auto served = handle_auth_proxy_session(connection.get(), *host, limits);
    if (!served) print_session_error(*log, served.error());
  };
  auto loop = AcceptLoop::start(std::move(*listener), std::move(serve), log, BridgeSource::auth_proxy);
  if (!loop) return Failure(AuthProxyStartError{AuthProxyStartError::Bind{loop.error().display()}});
  AuthProxyGuard guard;
  guard.directory_ = OwnedDirectory(directory);
  guard.accept_loop_ = std::move(*loop);
  return guard;
}

std::expected<AuthProxyGuard, AuthProxyStartError> start_auth_proxy(const std::filesystem::path& directory,
                                                                    std::vector<std::string> auto_allow_domains,
                                                                    std::optional<std::filesystem::path> relay_socket,
                                                                    std::optional<HostUiEndpoint> host_ui,
                                                                    DesktopOperations operations) {
  auto log = make_bridge_log();
  auto host = std::make_shared<DesktopAuthProxyHost>(std::move(auto_allow_domains), std::move(relay_socket),
                                                     std::move(host_ui), std::move(operations), log);
  return bind_auth_proxy_server(directory, std::move(host), AuthProxyLimits{}, std::move(log));
}

}  // namespace kiv
