#pragma once

// The one HTTP/1.1 exchange of a login callback: the host browser's request, read from the
// loopback listener, and the answer the sandbox gave, written back to the browser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/auth_proxy/messages.h"
#include "bridges/http_header_rules.h"
#include "util/error.h"
#include "util/socket_io.h"

namespace kiv {

/// A request head may hold at most this many bytes, its blank line included.
inline constexpr std::size_t max_callback_head_bytes = 65537;
/// A request body may hold at most this many bytes.
inline constexpr std::size_t max_callback_body_bytes = 2 * 1024 * 1024;

/// The browser's callback request.
struct CallbackHttpRequest {
  std::string method;
  std::string path;
  /// Trimmed names and values, in the order received, repeats kept.
  std::vector<CallbackHeader> headers;
  /// The last Content-Length header's value; 0 when there is none or it is not a number.
  std::size_t content_length = 0;
  /// UTF-8, invalid sequences replaced.
  std::string body;
  bool operator==(const CallbackHttpRequest&) const = default;
};

/// Parses a request head (invalid UTF-8 replaced): the request line's first word is the
/// method and its second the path; then one "name: value" header per line up to the first
/// empty line, lines without ":" skipped. Fails with "empty HTTP request", "missing HTTP
/// method" or "missing HTTP path". The body is left empty.
Result<CallbackHttpRequest> parse_callback_request_head(std::string_view head);

/// Reads one request from `connection`: the head byte by byte up to its blank line (so
/// nothing after the request is taken; more than `max_callback_head_bytes` fails with "HTTP
/// request headers too large"), then exactly Content-Length body bytes (more than
/// `max_callback_body_bytes` announced fails with "HTTP request body too large"). A stream
/// that ends early and a receive error (time-out included, as `wait` allows) fail with the
/// reason.
Result<CallbackHttpRequest> read_callback_request(int connection, const IoWait& wait = {});

/// The response to the browser: "HTTP/1.1 <status> <reason>" (reasons for 301, 302, 400, 500
/// and 502, "OK" for every other status), the sandbox's headers in order, then
/// "Content-Length" with the body's own length and, unless the sandbox gave a Connection
/// header, "Connection: close", a blank line and the body. Headers from the sandbox whose
/// name is not a token or whose value holds CR, LF or NUL are left out, so that nothing it
/// sends can add lines to the response; so are its Content-Length and Transfer-Encoding,
/// which need not match the body it handed over.
std::string format_callback_http_response(std::uint16_t status, const std::vector<CallbackHeader>& headers,
                                          std::string_view body);

/// Writes `format_callback_http_response` to `connection`; gives the send error, if any.
Result<void> write_callback_http_response(int connection, std::uint16_t status,
                                          const std::vector<CallbackHeader>& headers, std::string_view body);

}  // namespace kiv
