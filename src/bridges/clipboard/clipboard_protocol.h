#pragma once

// The clipboard socket's messages: one JSON request line per connection, one JSON reply line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// A request as the bridge reads it: `v` is ignored, every other member is optional here and
/// checked where it is used.
struct ClipboardRequest {
  /// "list", "read", "write" or anything else; nothing when absent or not a string.
  std::optional<std::string> op;
  /// The MIME type when given as a non-empty string.
  std::optional<std::string> mime;
  /// The payload of a write when given as a string.
  std::optional<std::string> data_b64;
  bool operator==(const ClipboardRequest&) const = default;
};

/// Reads a request line (white space around it allowed). Fails with "invalid JSON: " and the
/// parser's message. A value that is not an object has no members. Never throws.
Result<ClipboardRequest> parse_clipboard_request(std::string_view line);

/// The longest request line the bridge reads for `max_bytes`: a write's Base64 payload
/// (4 characters per 3 bytes, rounded up) and 64 KiB for the rest, saturating.
std::size_t max_clipboard_request_line(std::uint64_t max_bytes);

/// The reply lines, compact JSON with sorted keys and a final line feed.
std::string clipboard_list_reply(const std::vector<std::string>& types);
std::string clipboard_read_reply(std::string_view bytes, std::string_view mime);
std::string clipboard_write_reply();
std::string clipboard_error_reply(std::string_view message);

/// The bytes of a write: strict padded Base64 (fails with "invalid base64 data: " and the
/// reason) of at most `limit` bytes (fails with "clipboard payload is N bytes, above limit
/// L").
Result<std::string> decode_clipboard_payload(std::string_view text, std::uint64_t limit);

/// The error text of a clipboard tool that exited unsuccessfully: "<command> failed: " and its
/// trimmed standard error, or "<command> failed" when that is empty.
std::string command_failure_message(std::string_view command, std::string_view standard_error);

}  // namespace kiv
