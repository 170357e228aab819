/*
 * Serves clipboard requests from a Unix socket: each connection brings one line, which is parsed,
 * checked against mode and approval, passed to the clipboard backend and answered with one JSON
 * line. Starting the bridge assembles the shared service, and binding prepares the directory and
 * socket and hands them to the accept loop. Refusals and backend failures become replies to the
 * client. Failures of the connection itself return to the serving lambda, which logs them.
 */
#include "bridges/clipboard/clipboard_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "bridges/clipboard/clipboard_protocol.h"
#include "util/socket_io.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view socket_name = "clipboard.sock";
constexpr std::string_view default_write_mime = "text/plain;charset=utf-8";

// Listing asks for no approval, since it returns only type names and no contents; only the mode
// can refuse it.
std::string list_types(const ClipboardService& service) {
  if (service.mode == ClipboardMode::off) return clipboard_error_reply("clipboard read disabled");
  auto types = service.backend->list_types();
  if (!types) return clipboard_error_reply(types.error().display());
  return clipboard_list_reply(*types);
}

std::string read_clipboard(const ClipboardService& service, const ClipboardRequest& request) {
  if (service.mode == ClipboardMode::off) return clipboard_error_reply("clipboard read disabled");
  // Approval comes before the backend is touched, so no contents are fetched until the request has
  // been allowed.
  if (auto approved = service.approver->approve(false, request.mime); !approved) {
    return clipboard_error_reply(approved.error().display());
  }
  auto content = service.backend->read(request.mime, service.max_bytes);
  if (!content) return clipboard_error_reply(content.error().display());
  return clipboard_read_reply(content->bytes, content->mime);
}

std::string write_clipboard(const ClipboardService& service, const ClipboardRequest& request) {
  if (service.mode != ClipboardMode::readwrite) return clipboard_error_reply("clipboard write disabled");
  // The default is filled in before approval, so the dialog names the same type that is later
  // written.
  const std::string mime = request.mime.value_or(std::string(default_write_mime));
  // The user is asked before the payload is looked at: what was asked for is what they decide.
  if (auto approved = service.approver->approve(true, mime); !approved) {
    return clipboard_error_reply(approved.error().display());
  }
  // A request without `data_b64` is handled as an empty payload, not refused as incomplete.
  auto bytes = decode_clipboard_payload(request.data_b64.value_or(""), service.max_bytes);
  if (!bytes) return clipboard_error_reply(bytes.error().display());
  if (auto written = service.backend->write(mime, *bytes); !written) {
    return clipboard_error_reply(written.error().display());
  }
  return clipboard_write_reply();
}

// Every path returns a complete reply line, so the caller can send the result without looking at
// it. The op is matched exactly, including case.
std::string answer(const ClipboardService& service, std::string_view line) {
  auto request = parse_clipboard_request(line);
  if (!request) return clipboard_error_reply(request.error().display());
  if (!request->op) return clipboard_error_reply("missing clipboard op");
  const std::string& op = *request->op;
  if (op == "list") return list_types(service);
  if (op == "read") return read_clipboard(service, *request);
  if (op == "write") return write_clipboard(service, *request);
  return clipboard_error_reply("unsupported clipboard op: " + op);
}

// A reset or broken pipe only means that the client hung up, so it is not reported. All other
// faults share one kind and thus one rate limit, with the varying text passed as detail.
void print_client_error(BridgeLog& log, const Error& error) {
  if (error.os_code == ECONNRESET || error.os_code == EPIPE) return;
  log.write(BridgeSource::clipboard, "client error", error.display());
}

template <typename Failure>
std::unexpected<ClipboardBridgeError> bridge_error(Failure failure) {
  return std::unexpected(ClipboardBridgeError{std::move(failure)});
}

}  // namespace

std::string ClipboardBridgeError::display() const {
  if (const auto* create = std::get_if<CreateDir>(&kind)) {
    return "clipboard bridge: failed to create runtime dir: " + create->cause;
  }
  return "clipboard bridge: failed to bind socket: " + std::get<Bind>(kind).cause;
}

Result<void> handle_clipboard_request(int connection, const ClipboardService& service) {
  // The reader's limit follows from the payload cap, so an overlong line fails here and is not
  // buffered whole.
  LineReader reader(connection, max_clipboard_request_line(service.max_bytes));
  auto line = reader.read_line(IoWait{service.request_timeout, std::nullopt, nullptr});
  if (!line) {
    if (line.error().os_code == ETIMEDOUT) {
      // Whole seconds are shown as seconds: 30000 gives "30 seconds", 1500 gives "1500
      // milliseconds".
      const auto milliseconds = service.request_timeout.count();
      std::string wait = milliseconds % 1000 == 0 ? fmt::format("{} seconds", milliseconds / 1000)
                                                  : fmt::format("{} milliseconds", milliseconds);
      return std::unexpected(Error("no request within " + wait, ETIMEDOUT));
    }
    return std::unexpected(line.error());
  }
  // A connection closed without a request still gets its (JSON) error reply, if it listens.
  std::string text = line->value_or("");
  // Text that is not UTF-8 fails the connection without a reply. Checking first matters because
  // parts of the request, such as an unknown op, are repeated in the JSON reply.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return send_all(connection, answer(service, text));
}

std::expected<ClipboardBridgeGuard, ClipboardBridgeError> bind_clipboard_bridge(const std::filesystem::path& directory,
                                                                                ClipboardService service) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return bridge_error(ClipboardBridgeError::CreateDir{os_error_text(error.value())});
  // An existing directory keeps its old mode when created again, so the mode is set explicitly.
  // This comes before binding, so the socket never exists in a directory open to other users.
  if (chmod(directory.c_str(), 0700) != 0) return bridge_error(ClipboardBridgeError::CreateDir{os_error_text(errno)});
  // Binding a Unix socket fails when the path already exists, so a leftover from an earlier run is
  // unlinked first. The result is ignored because usually nothing is there; a real obstacle shows
  // up as a bind failure.
  const std::filesystem::path socket_path = directory / socket_name;
  (void)::unlink(socket_path.c_str());
  auto listener = listen_unix_socket(socket_path);
  if (!listener) return bridge_error(ClipboardBridgeError::Bind{listener.error().display()});
  // The lambda holds its own reference to the service, so it stays alive after this function
  // returns, for as long as a copy of the lambda exists.
  auto shared = std::make_shared<const ClipboardService>(std::move(service));
  auto serve = [shared](UniqueFd connection) {
    if (auto served = handle_clipboard_request(connection.get(), *shared); !served) {
      print_client_error(*shared->log, served.error());
    }
  };
  auto loop = AcceptLoop::start(std::move(*listener), std::move(serve), shared->log, BridgeSource::clipboard);
  if (!loop) return bridge_error(ClipboardBridgeError::Bind{loop.error().display()});
  // The guard takes the directory only after every step that can fail, so an early return above
  // does not trigger its removal.
  ClipboardBridgeGuard guard;
  guard.directory_ = OwnedDirectory(directory);
  guard.accept_loop_ = std::move(*loop);
  return guard;
}

std::expected<ClipboardBridgeGuard, ClipboardBridgeError> start_clipboard_bridge(const std::filesystem::path& directory,
                                                                                 const ClipboardConfig& config,
                                                                                 std::optional<HostUiEndpoint> host_ui,
                                                                                 DesktopOperations operations) {
  // The values are matched by position, so their order must follow the field order of
  // `ClipboardApprovalSettings`.
  ClipboardApprovalSettings approval{config.approval_required, config.approve_writes, config.approval_seconds,
                                     std::move(host_ui)};
  ClipboardService service;
  service.mode = config.mode;
  service.max_bytes = config.max_bytes;
  // The backend must take `find_program` before the next line moves `operations` away. The
  // time-out and log keep the defaults of `ClipboardService`.
  service.backend = std::make_shared<WaylandClipboard>(operations.find_program);
  service.approver = std::make_shared<DialogClipboardApprover>(std::move(approval), std::move(operations));
  return bind_clipboard_bridge(directory, std::move(service));
}

}  // namespace kiv
