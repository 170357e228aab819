#pragma once

// One browser connection to a webview relay host listener: read one HTTP/1.1 request, hand it
// to the sandbox's relay shim over "upstream.sock", write its answer back, close.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/http_header_rules.h"
#include "bridges/webview_relay/relay_answer_buffer.h"
#include "bridges/webview_relay/relay_messages.h"
#include "util/error.h"
#include "util/socket_io.h"
#include "util/unique_fd.h"

namespace kiv {

/// Limits and time-outs of one forwarded request.
struct RelayHttpLimits {
  /// The longest wait for each read from the browser.
  std::chrono::milliseconds browser_read_timeout{15000};
  /// The longest wait for each read from the shim (and for a full backlog at its socket).
  std::chrono::milliseconds upstream_read_timeout{15000};
  /// Bytes read before the end of the request head must have been found.
  std::size_t max_head = 2 * 1024 * 1024;
  std::size_t max_body = 2 * 1024 * 1024;
  /// The longest reply line of the shim.
  std::size_t max_reply = 64 * 1024 * 1024;
};

/// The request head as the relay reads it.
struct HttpRequestHead {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;  ///< trimmed, in order, duplicates kept
  std::uint64_t content_length = 0;
  bool operator==(const HttpRequestHead&) const = default;
};

/// Parses the head (the bytes before the blank line): decoded as UTF-8 with invalid bytes
/// replaced, split at "\r\n"; the request line's first two white-space separated tokens are
/// the method and the target; further lines with ":" are headers (others are skipped); the
/// last "content-length" header sets the length (0 when unreadable). Errors: "missing request
/// line", "missing method", "missing target". Never throws.
std::expected<HttpRequestHead, std::string> parse_request_head(std::string_view head);

/// Whether `name` is a hop-by-hop header (connection, keep-alive, proxy-authenticate,
/// proxy-authorization, te, trailer, transfer-encoding, upgrade), ASCII case ignored.
bool is_hop_by_hop_header(std::string_view name);


/// The reason phrase for a status the shim gave without one ("OK" for every status not in
/// the table).
std::string_view reason_for_status(std::uint16_t status);

/// A complete response with a plain-text body: status line, Content-Length, "Connection:
/// close", "content-type: text/plain; charset=utf-8", blank line, body.
std::string plain_http_response(std::uint16_t status, std::string_view reason, std::string_view body);

/// The head of the response for a shim answer with "ok" true and a body of `body_size` bytes:
/// status (500 without one), reason (from the table without one, or when it holds control
/// characters), Content-Length, "Connection: close", then the shim's headers in order except hop-by-hop ones,
/// content-length, names that are not tokens and values holding CR, LF or NUL; then the blank
/// line.
std::string relay_response_head(const RelayResponse& response, std::size_t body_size);

/// The whole response: `relay_response_head` and the body.
std::string render_relay_response(const RelayResponse& response);

/// Handles one browser connection from the first byte to the close: reads the request,
/// refuses WebSocket upgrades (501), forwards it to "upstream.sock" in `relay_dir` and writes
/// the answer; every fault on the shim's side is answered with 502. Faults of the browser's
/// request end the handling without a response, with the error ("request ended early",
/// "request too large", "missing request line", "missing method", "missing target", "body too
/// large", or the read error); so does a failed write to the browser. The socket must be a
/// socket owned by this user (a link planted there is refused). `stop` ends every wait. The
/// shim's answer is read into `answer_buffer` (at most `limits.max_reply` bytes, and no more
/// than the buffer holds); without one, a buffer is reserved for this request alone (a
/// reservation that fails is answered with 502 too).
Result<void> relay_http_request(UniqueFd connection, const std::filesystem::path& relay_dir, const RelayTarget& target,
                                const RelayHttpLimits& limits = {}, const StopSignal* stop = nullptr,
                                RelayAnswerBuffer* answer_buffer = nullptr);

}  // namespace kiv
