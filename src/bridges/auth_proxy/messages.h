#pragma once

// The messages of the auth-proxy socket: one compact JSON object per line, tagged by "type".
// The shim in the sandbox sends `ShimMessage`s; the host answers with `ProxyMessage`s.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/document.h"

namespace kiv {

/// One HTTP header as a [name, value] pair, in the order received.
struct CallbackHeader {
  std::string name;
  std::string value;
  bool operator==(const CallbackHeader&) const = default;
};

/// A message from the in-container shim.
struct ShimMessage {
  /// "open_url": the shim asks to open `url`; a callback port means it waits for a loopback
  /// login callback on that port.
  struct OpenUrl {
    std::string session_id;
    std::string url;
    std::optional<std::uint16_t> callback_port;
    bool operator==(const OpenUrl&) const = default;
  };
  /// "callback_response": what the tool in the sandbox answered to the relayed callback.
  struct CallbackResponse {
    std::string session_id;
    std::string request_id;
    std::uint16_t status = 0;
    std::vector<CallbackHeader> headers;
    std::string body;
    bool operator==(const CallbackResponse&) const = default;
  };

  std::variant<OpenUrl, CallbackResponse> kind;
  bool operator==(const ShimMessage&) const = default;
};

/// A message from the host to the shim.
struct ProxyMessage {
  /// "prompt_result": whether the URL may be opened.
  struct PromptResult {
    std::string session_id;
    bool allowed = false;
    bool operator==(const PromptResult&) const = default;
  };
  /// "callback_request": the host browser's login callback, for the shim to replay.
  struct CallbackRequest {
    std::string session_id;
    std::string request_id;
    std::string method;
    std::string path;
    std::vector<CallbackHeader> headers;
    std::string body;
    bool operator==(const CallbackRequest&) const = default;
  };
  /// "session_complete": the session ended as it should.
  struct SessionComplete {
    std::string session_id;
    bool operator==(const SessionComplete&) const = default;
  };
  /// "error": the session ended with this reason.
  struct Error {
    std::string session_id;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<PromptResult, CallbackRequest, SessionComplete, Error> kind;
  bool operator==(const ProxyMessage&) const = default;
};

/// Reads one line from the shim: white space around it is ignored, and the rest must be
/// exactly one JSON object whose "type" (anywhere in it) is "open_url" or
/// "callback_response". Members a kind does not define are ignored; a repeated member, a
/// missing required member, a port or status outside 0 to 65535 and a header that is not a
/// pair of strings are errors placed in the line. Never throws.
std::expected<ShimMessage, json::ReadError> parse_shim_message(std::string_view line);

/// The compact JSON of `message` with its members in their fixed order and non-ASCII text
/// as UTF-8, without the line feed.
std::string serialize_proxy_message(const ProxyMessage& message);

}  // namespace kiv
