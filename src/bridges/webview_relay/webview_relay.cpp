#include "bridges/webview_relay/webview_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

#include "bridges/listener_thread.h"
#include "json/value.h"
#include "util/display_text.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/worker_threads.h"

namespace kiv {

namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

constexpr int HOST_LISTENER_BACKLOG = 128;
/// A pause after a failed accept, so a lasting failure (no descriptors left) cannot spin.
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{50};

/// The host ports that relays of this process have bound: the client takes a relay's answer
/// only for one of these.
class BoundPorts {
 public:
  static BoundPorts& instance() {
    static BoundPorts ports;
    return ports;
  }
  void add(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
  }
  void remove(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (auto found = ports_.find(port); found != ports_.end()) ports_.erase(found);
  }
  bool contains(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.contains(port);
  }

 private:
  mutable std::mutex mutex_;
  std::multiset<std::uint16_t> ports_;
};

/// Sends what fits at once and gives up otherwise: for answers to connections that are
/// turned away, which must not hold the listener thread.
void send_without_waiting(int fd, std::string_view text) {
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

/// The relay's sockets and threads. Its destructor stops everything in order: refuse new
/// registrations, wake every wait, stop watching the registration socket and join its
/// connection threads, then stop watching each host listener and close it, then join the
/// browser connection threads.
class RelayServer {
 public:
  RelayServer(std::filesystem::path directory, const WebviewRelayLimits& limits, UniqueFd listener, StopSignal stop,
              std::shared_ptr<BridgeLog> log)
      : directory_(std::move(directory)),
        limits_(limits),
        log_(std::move(log)),
        listener_(std::move(listener)),
        stop_(std::move(stop)),
        answer_buffers_(limits.http.max_reply + 1),
        registration_workers_(limits.max_registration_connections),
        http_workers_(limits.max_http_connections) {}

  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  ~RelayServer() {
    {
      std::lock_guard lock(registry_mutex_);
      stopping_ = true;
    }
    stop_.trigger();
    registration_watch_ = ListenerWatch();
    registration_workers_.join_all();
    {
      std::lock_guard lock(registry_mutex_);
      for (auto& listener : listeners_) {
        listener->watch = ListenerWatch();
        BoundPorts::instance().remove(listener->port);
      }
      listeners_.clear();
    }
    http_workers_.join_all();
  }

  /// Starts watching the registration socket; the error when that cannot be done.
  std::optional<std::string> start() {
    auto watch = ListenerWatch::start(listener_.get(), [this] { return accept_registration(); });
    if (!watch) return watch.error().message;
    registration_watch_ = std::move(*watch);
    return std::nullopt;
  }

  std::vector<std::uint16_t> host_ports() const {
    std::lock_guard lock(registry_mutex_);
    std::vector<std::uint16_t> ports;
    for (const auto& listener : listeners_) ports.push_back(listener->port);
    return ports;
  }

 private:
  struct HostListener {
    UniqueFd fd;
    std::uint16_t port = 0;
    // Dropped before the socket closes.
    ListenerWatch watch;
  };

  /// Takes the connection waiting at `fd`, if any, to `handle` on a worker thread of
  /// `workers`, or to `refuse` when all are busy; returns how long the socket then rests.
  std::chrono::milliseconds accept_one(int fd, std::string_view word, WorkerThreads& workers,
                                       const std::function<void(std::shared_ptr<UniqueFd>)>& handle,
                                       const std::function<void(int)>& refuse) {
    auto connection = accept_pending_connection(fd);
    if (!connection) {
      log_->write(BridgeSource::webview_relay, fmt::format("{} accept error", word), connection.error().message);
      return ACCEPT_ERROR_PAUSE;
    }
    // A connection that raced with the stop is closed unserved.
    if (!*connection || stop_.triggered()) return std::chrono::milliseconds(0);
    auto shared = std::make_shared<UniqueFd>(std::move(**connection));
    if (!workers.try_start([handle, shared] { handle(shared); })) refuse(shared->get());
    return std::chrono::milliseconds(0);
  }

  std::chrono::milliseconds accept_registration() {
    return accept_one(
        listener_.get(), "register", registration_workers_,
        [this](std::shared_ptr<UniqueFd> connection) {
          if (auto handled = handle_registration(connection->get()); !handled) {
            log_->write(BridgeSource::webview_relay, "register client error", handled.error().message);
          }
        },
        [](int fd) { answer_busy(fd); });
  }

  std::chrono::milliseconds accept_browser(int fd, const RelayTarget& target) {
    return accept_one(
        fd, "http", http_workers_,
        [this, target](std::shared_ptr<UniqueFd> connection) { relay_browser_request(std::move(*connection), target); },
        [](int refused) {
          send_without_waiting(refused, plain_http_response(503, "Service Unavailable", "Sandbox relay is busy\n"));
        });
  }

  void relay_browser_request(UniqueFd connection, const RelayTarget& target) {
    // A buffer kept from earlier requests: its pages are already backed.
    auto buffer = answer_buffers_.lease();
    Result<void> handled = relay_http_request(std::move(connection), directory_, target, limits_.http, &stop_,
                                              buffer ? &**buffer : nullptr);
    if (!handled) log_->write(BridgeSource::webview_relay, "client error", handled.error().message);
  }

  Result<void> handle_registration(int fd) {
    IoWait wait;
    wait.deadline = std::chrono::steady_clock::now() + limits_.registration_timeout;
    wait.stop = &stop_;
    LineReader reader(fd, limits_.max_registration_line);
    auto line = reader.read_line(wait);
    if (!line) return std::unexpected(line.error());
    std::string text = line->value_or("");
    if (!is_valid_utf8(text)) return fail("line is not valid UTF-8");
    RegisterResponse reply = register_listener(text);
    return send_all(fd, write_register_response(reply) + "\n", wait);
  }

  RegisterResponse register_listener(std::string_view text) {
    auto request = read_register_request(text);
    if (!request) return refusal("invalid request: " + request.error());
    if (request->port == 0) return refusal("invalid port");
    // The base path goes into the reply's URL and every forwarded request line.
    if (has_control_character(request->base_path)) return refusal("invalid base_path: it holds a control character");
    RelayTarget target{normalize_base_path(request->base_path), request->port};

    std::lock_guard lock(registry_mutex_);
    if (stopping_) return refusal("webview relay is stopping");
    if (listeners_.size() >= limits_.max_listeners) {
      return refusal(fmt::format("too many relay listeners (at most {} per run)", limits_.max_listeners));
    }
    auto bound = listen_loopback(HOST_LISTENER_BACKLOG);
    if (!bound) return refusal("failed to allocate host listener: " + bound.error().message);
    auto listener = std::make_unique<HostListener>();
    listener->fd = std::move(bound->fd);
    listener->port = bound->port;
    auto watch = ListenerWatch::start(listener->fd.get(),
                                      [this, fd = listener->fd.get(), target] { return accept_browser(fd, target); });
    if (!watch) return refusal("failed to allocate host listener: " + watch.error().message);
    listener->watch = std::move(*watch);
    BoundPorts::instance().add(listener->port);
    const std::uint16_t port = listener->port;
    listeners_.push_back(std::move(listener));

    RegisterResponse reply;
    reply.ok = true;
    reply.host_port = port;
    reply.base_path = target.base_path;
    reply.url = fmt::format("http://127.0.0.1:{}{}", port, target.base_path);
    return reply;
  }

  /// Turns a registration away while every worker is taken, saying so, so the client knows
  /// to try again. What the client already sent is read first: closing a socket with unread
  /// data resets the connection, and the client would see the reset instead of the answer.
  static void answer_busy(int fd) {
    send_without_waiting(fd, write_register_response(refusal("busy")) + "\n");
    char unread[4096];
    for (int round = 0; round < 16 && recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0; ++round) {
    }
  }

  static RegisterResponse refusal(std::string error) {
    RegisterResponse reply;
    reply.error = std::move(error);
    return reply;
  }

  const std::filesystem::path directory_;
  const WebviewRelayLimits limits_;
  const std::shared_ptr<BridgeLog> log_;
  UniqueFd listener_;
  StopSignal stop_;
  RelayAnswerBuffers answer_buffers_;
  mutable std::mutex registry_mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<HostListener>> listeners_;
  WorkerThreads registration_workers_;
  WorkerThreads http_workers_;
  ListenerWatch registration_watch_;
};

std::string WebviewRelayError::display() const {
  return std::visit(Overloaded{
                        [](const CreateRuntimeDir& e) {
                          return fmt::format("webview relay: failed to create runtime dir: {}", e.cause);
                        },
                        [](const BindRegisterSocket& e) {
                          return fmt::format("webview relay: failed to bind register socket: {}", e.cause);
                        },
                    },
                    kind);
}

WebviewRelayGuard::WebviewRelayGuard(OwnedDirectory directory, std::unique_ptr<RelayServer> server)
    : directory_(std::move(directory)), server_(std::move(server)) {}
WebviewRelayGuard::WebviewRelayGuard(WebviewRelayGuard&&) noexcept = default;
WebviewRelayGuard& WebviewRelayGuard::operator=(WebviewRelayGuard&&) noexcept = default;
WebviewRelayGuard::~WebviewRelayGuard() = default;

std::vector<std::uint16_t> WebviewRelayGuard::host_ports() const {
  return server_ ? server_->host_ports() : std::vector<std::uint16_t>{};
}

std::expected<WebviewRelayGuard, WebviewRelayError> start_webview_relay(const std::filesystem::path& relay_dir,
                                                                        const WebviewRelayLimits& limits,
                                                                        std::shared_ptr<BridgeLog> log) {
  using Failure = std::unexpected<WebviewRelayError>;
  if (auto made = ensure_private_directory(relay_dir, geteuid()); !made) {
    return Failure(WebviewRelayError{WebviewRelayError::CreateRuntimeDir{made.error().message}});
  }
  OwnedDirectory directory(relay_dir);
  auto bind_failure = [](std::string cause) {
    return Failure(WebviewRelayError{WebviewRelayError::BindRegisterSocket{std::move(cause)}});
  };
  const std::filesystem::path socket_path = relay_dir / "relay.sock";
  (void)unlink(socket_path.c_str());
  auto listener = listen_unix_socket(socket_path, SOMAXCONN);
  if (!listener) return bind_failure(listener.error().message);
  auto stop = StopSignal::create();
  if (!stop) return bind_failure(stop.error().message);
  auto server =
      std::make_unique<RelayServer>(relay_dir, limits, std::move(*listener), std::move(*stop), std::move(log));
  if (auto failed = server->start()) return bind_failure(*failed);
  return WebviewRelayGuard(std::move(directory), std::move(server));
}

namespace {

/// The port of "http://127.0.0.1:<port>" followed by "/" and anything, or nothing.
std::optional<std::uint16_t> loopback_url_port(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  std::size_t slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return std::nullopt;
  unsigned long long port = 0;
  if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(slash),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      !parse_unsigned(url.substr(0, slash), 65535, port) || port == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<std::string> register_relay_port(const std::filesystem::path& socket_path, std::uint16_t port,
                                        std::string_view base_path) {
  constexpr std::chrono::milliseconds timeout{15000};
  auto connection = connect_unix_socket(socket_path, geteuid(), timeout);
  if (!connection) return std::unexpected(connection.error());
  // The directory is shared with the sandbox, which could answer in the relay's place.
  auto peer = socket_peer_pid(connection->get());
  if (!peer) return std::unexpected(peer.error());
  if (*peer != getpid())
    return fail("{} is not served by this program's relay (process {})", socket_path.string(), *peer);

  json::Value request = {{"base_path", std::string(base_path)}, {"port", port}, {"type", "register"}};
  IoWait wait;
  wait.idle_timeout = timeout;
  if (auto sent = send_all(connection->get(), json::write_compact(request) + "\n", wait); !sent) {
    return std::unexpected(sent.error());
  }
  LineReader reader(connection->get(), 64 * 1024);
  auto line = reader.read_line(wait);
  if (!line) return std::unexpected(line.error());
  auto reply = read_register_response(line->value_or(""));
  if (!reply) return std::unexpected(Error(reply.error()));
  if (!reply->ok) return std::unexpected(Error(reply->error.value_or("unknown relay registration error")));
  if (!reply->url) return fail("relay response omitted url");
  auto url_port = loopback_url_port(*reply->url);
  if (!url_port || !BoundPorts::instance().contains(*url_port)) {
    return fail("relay returned an unexpected URL: {}", *reply->url);
  }
  return *reply->url;
}

std::string relay_registration_error(const Error& error) { return "relay registration failed: " + error.message; }

}  // namespace kiv
