#pragma once

// The messages of the webview relay: registration on "relay.sock" (one request line and one
// reply line per connection) and the forwarding on "upstream.sock" (one request line to the
// sandbox's relay shim and one reply line back).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

/// What one host listener forwards to: the base path, normalised by the registration, and the
/// registered port inside the sandbox.
struct RelayTarget {
  std::string base_path;
  std::uint16_t port = 0;
  bool operator==(const RelayTarget&) const = default;
};

/// A registration: `{"type": "register", "port": P, "base_path": B}`.
struct RegisterRequest {
  std::uint16_t port = 0;
  std::string base_path;  ///< empty when absent
  bool operator==(const RegisterRequest&) const = default;
};

/// Reads one registration request (white space at both ends ignored). The tag "type" must be
/// "register"; "port" (0 to 65535) is required; "base_path" is an optional string; other keys
/// are ignored; a key given twice and text after the object are refused. The error is the
/// JSON reader's description of the fault, with its line and column. Never throws.
std::expected<RegisterRequest, std::string> read_register_request(std::string_view text);

/// The reply to a registration.
struct RegisterResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint16_t> host_port;
  std::optional<std::string> base_path;
  std::optional<std::string> url;
  bool operator==(const RegisterResponse&) const = default;
};

/// The reply as compact JSON with the keys "ok", "error", "host_port", "base_path", "url" in
/// this order, absent ones left out; no final newline.
std::string write_register_response(const RegisterResponse& response);

/// Reads a reply as the client does: "ok" required, the others optional (null counts as
/// absent), any order, unknown keys ignored. The error is the JSON reader's description.
std::expected<RegisterResponse, std::string> read_register_response(std::string_view text);

/// The base path as a listener keeps it: trimmed; "/" when empty or only slashes; otherwise
/// without trailing slashes and with one leading slash.
std::string normalize_base_path(std::string_view base_path);

/// One header as forwarded: name and value.
using HttpHeader = std::pair<std::string, std::string>;

/// A browser request as the host forwards it to the shim.
struct RelayHttpRequest {
  RelayTarget target;
  std::string method;
  std::string path;  ///< the request target as sent
  std::vector<HttpHeader> headers;
  std::string body;
};

/// The request as one line: compact JSON with "type" "http_request", "port", "base_path",
/// "method", "path", "headers" and, for a non-empty body, "body_base64", then "\n".
std::string relay_http_request_line(const RelayHttpRequest& request);

/// The shim's answer.
struct RelayResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status;
  std::optional<std::string> reason;
  std::vector<HttpHeader> headers;
  /// "body_base64" decoded; empty when it is absent or not canonical Base64.
  std::string body;
  bool operator==(const RelayResponse&) const = default;
};

/// Reads the shim's answer (white space at both ends ignored): "ok" required, the others
/// optional (null counts as absent), any order, unknown keys ignored; "headers" must be a list
/// of [name, value] string pairs; "body_base64" is decoded as it is read. The error is the JSON
/// reader's description. Never throws.
std::expected<RelayResponse, std::string> read_relay_response(std::string_view text);

/// The shim's answer with its body left where it was read.
struct RelayAnswer {
  /// Everything but the body, which stays empty here.
  RelayResponse response;
  /// The decoded body, inside the line it was read from.
  std::string_view body;
};

/// Reads the answer in `line` as `read_relay_response` does, with the same results and errors,
/// but decodes the body over the line itself instead of into memory of its own: an answer
/// ending in "body_base64" (as the shim writes it) has the members before it parsed and its
/// Base64 decoded in place; any other is parsed whole and its body copied to the line's start.
/// Either way `line` is overwritten, and the body lives as long as the line does.
std::expected<RelayAnswer, std::string> read_relay_answer_in_place(std::span<char> line);

}  // namespace kiv
