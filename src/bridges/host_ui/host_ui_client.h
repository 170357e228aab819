#pragma once

// A client connection to the run's host-UI window service. Every host-side caller (host
// dialogs, the auth proxy's windows) talks to the service through this.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "util/error.h"
#include "util/socket_io.h"
#include "util/unique_fd.h"

namespace kiv {

/// Where the run's host-UI service listens, and the process group that must answer there. The
/// socket's directory is shared with the sandbox, which could put a socket of its own in the
/// service's place: a connection is used only when a process of the group kiv started the
/// service in answers it (the tool may be started through a wrapper that does not exec it).
struct HostUiEndpoint {
  std::filesystem::path socket_path;
  pid_t service_group = 0;

  bool operator==(const HostUiEndpoint&) const = default;
};

/// How long a client waits for each line of the service until told otherwise.
inline constexpr std::chrono::milliseconds HOST_UI_READ_TIMEOUT{5000};
/// The longest line read from the service; a longer one fails the exchange.
inline constexpr std::size_t HOST_UI_MAX_LINE = 16 * 1024 * 1024;
/// The program's version, sent in "hello".
inline constexpr std::string_view HOST_UI_CLIENT_VERSION = KIV_VERSION;

/// The parameters of "hello" for the client `client_name` ("kiv-host-dialog" or
/// "kiv-auth-proxy"): this program's version, protocol 1 to 1 and no session id.
json::Value host_ui_hello_params(std::string_view client_name);

/// Whether the listener at the far end of the connected Unix socket `fd` is a process of the
/// process group `group`. Fails with the reason when the peer cannot be found, or with
/// "answered by process {peer} instead of the host UI service (process group {group})".
Result<void> check_host_ui_peer(int fd, pid_t group);

/// One connection to the service. Each caller uses its own; several may be open at once.
class HostUiConnection {
 public:
  /// Connects to `endpoint` with the read time-out set to `HOST_UI_READ_TIMEOUT`. The socket
  /// must be a socket owned by this user (a link is not followed) answered by a process of
  /// `endpoint.service_group`. Fails with "failed to connect to host UI socket {path}: {reason}".
  static Result<HostUiConnection> connect(const HostUiEndpoint& endpoint);

  /// How long each read may wait for the service; nothing waits without limit.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout) { read_timeout_ = timeout; }

  /// Sends one request and returns the `result` of its response (null when absent), skipping
  /// every other line. Failures, as texts: "failed to send host UI request: {}", "failed to
  /// read host UI response: {}" (the read time-out, a line that is not UTF-8 or longer than
  /// `HOST_UI_MAX_LINE` included), "host UI closed the connection", "invalid host UI response:
  /// {}", the response's `error`.`message`, or "host UI request failed".
  Result<json::Value> request(std::string_view id, std::string_view method, const json::Value& params);

  /// Reads and drops whatever the service sends until the end of the stream, a read error,
  /// or `quiet` passing without data.
  void discard_until_quiet(std::chrono::milliseconds quiet);

  int fd() const { return fd_.get(); }

 private:
  explicit HostUiConnection(UniqueFd fd);

  UniqueFd fd_;
  LineReader reader_;
  std::optional<std::chrono::milliseconds> read_timeout_ = HOST_UI_READ_TIMEOUT;
};

}  // namespace kiv
