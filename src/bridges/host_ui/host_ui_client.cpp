/*
 * Talks to the host UI service over a Unix socket, one line per message. `connect` checks which
 * process group answers before anything is sent, and `request` then sends one line and blocks
 * until its own reply, an error or the end of the connection. Replies are matched by the request's
 * id, so lines meant for something else are passed over.
 */
#include "bridges/host_ui/host_ui_client.h"

#include <unistd.h>

#include "bridges/host_ui/host_ui_protocol.h"
#include "util/text.h"

namespace kiv {

json::Value host_ui_hello_params(std::string_view client_name) {
  return {{"client_name", std::string(client_name)},
          {"client_version", std::string(HOST_UI_CLIENT_VERSION)},
          {"protocol_max", HOST_UI_PROTOCOL_VERSION},
          {"protocol_min", HOST_UI_PROTOCOL_VERSION},
          {"session_id", nullptr}};
}

Result<void> check_host_ui_peer(int fd, pid_t group) {
  auto peer = socket_peer_pid(fd);
  if (!peer) return std::unexpected(peer.error());
  // The peer is the process that listens; one that has ended since cannot vouch for anything.
  if (*peer <= 0 || getpgid(*peer) != group) {
    return fail("answered by process {} instead of the host UI service (process group {})", *peer, group);
  }
  return {};
}

// `reader_` takes the descriptor from `fd_`, not from the moved-from parameter, so `fd_` has to be
// declared before it in the class.
HostUiConnection::HostUiConnection(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get(), HOST_UI_MAX_LINE) {}

Result<HostUiConnection> HostUiConnection::connect(const HostUiEndpoint& endpoint) {
  auto failure = [&](const std::string& reason) {
    return fail("failed to connect to host UI socket {}: {}", endpoint.socket_path.string(), reason);
  };
  auto connected = connect_unix_socket(endpoint.socket_path, geteuid(), HOST_UI_READ_TIMEOUT);
  if (!connected) return failure(connected.error().message);
  if (auto checked = check_host_ui_peer(connected->get(), endpoint.service_group); !checked) {
    return failure(checked.error().message);
  }
  return HostUiConnection(std::move(*connected));
}

Result<json::Value> HostUiConnection::request(std::string_view id, std::string_view method, const json::Value& params) {
  if (auto sent = send_all(fd_.get(), host_ui_request_line(id, method, params)); !sent) {
    return fail("failed to send host UI request: {}", sent.error().message);
  }
  IoWait wait;
  wait.idle_timeout = read_timeout_;
  for (;;) {
    auto line = reader_.read_line(wait);
    if (!line) return fail("failed to read host UI response: {}", line.error().message);
    if (!*line) return fail("host UI closed the connection");
    if (!is_valid_utf8(**line)) return fail("failed to read host UI response: line is not valid UTF-8");
    auto reply = read_host_ui_line(**line, id);
    if (!reply) return std::unexpected(reply.error());
    switch (reply->kind) {
      // An unrelated line does not end the request; the loop reads on with the same wait settings.
      case HostUiReply::Kind::other: continue;
      case HostUiReply::Kind::result: return std::move(reply->result);
      case HostUiReply::Kind::failure: return std::unexpected(Error(reply->error));
    }
  }
}

// Returns at the first quiet span, at the end of the stream or on a failure, without telling
// which. `quiet` applies to each read, so arriving data prolongs the call.
void HostUiConnection::discard_until_quiet(std::chrono::milliseconds quiet) {
  IoWait wait;
  wait.idle_timeout = quiet;
  char buffer[8192];
  for (;;) {
    auto got = read_some(fd_.get(), buffer, sizeof buffer, wait);
    if (!got || *got == 0) return;
  }
}

}  // namespace kiv
