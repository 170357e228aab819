#pragma once

// The line protocol of the host-UI window tool, client side: one compact JSON object per line
// in each direction. Requests carry `id`, `kind` "request", `method`, `params` and `v` 1;
// the tool answers each with `kind` "response", the same `id`, `ok`, and `result` or
// `error`.`message`, and may send other lines (events) at any time.

#include <string>
#include <string_view>

#include "json/value.h"
#include "util/error.h"

namespace kiv {

/// The version of the protocol this program speaks (both its minimum and its maximum).
inline constexpr int HOST_UI_PROTOCOL_VERSION = 1;

/// The request as one line: compact JSON with the keys sorted (`id`, `kind`, `method`,
/// `params`, `v`) and a final "\n". Text that is not UTF-8 is written with U+FFFD.
std::string host_ui_request_line(std::string_view id, std::string_view method, const json::Value& params);

/// What one line from the tool means for the request being awaited.
struct HostUiReply {
  enum class Kind {
    other,    ///< not the awaited response (an event, another id, another kind): read on
    result,   ///< the awaited response with `ok` true
    failure,  ///< the awaited response with `ok` not true
  };
  Kind kind = Kind::other;
  /// With `result`: the response's `result`, null when absent.
  json::Value result;
  /// With `failure`: `error`.`message` when that is a string, else "host UI request failed".
  std::string error;
};

/// Reads one line (white space at both ends ignored) as the answer to the request `id`.
/// Fails with "invalid host UI response: " and the parser's message when the line is not
/// JSON (an empty line included). Never throws.
Result<HostUiReply> read_host_ui_line(std::string_view line, std::string_view id);

}  // namespace kiv
