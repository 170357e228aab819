/*
 * Translates between the socket's JSON lines and the values the bridge works with, and keeps no
 * state. Requests are read leniently: absent or mistyped members become empty optionals, and the
 * bridge decides what that means. Replies are built as JSON values and go through one function
 * that ends the line. Payloads are decoded strictly and measured after decoding.
 */
#include "bridges/clipboard/clipboard_protocol.h"

#include <limits>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "json/document.h"
#include "json/value.h"
#include "util/text.h"

namespace kiv {

namespace {

// JSON escapes line feeds inside strings, so the one added here is the only one and marks the end
// of the reply.
std::string reply_line(const json::Value& reply) { return json::write_compact(reply) + "\n"; }

/// The last member named `key` of an object, as a map would keep it.
const json::Node* member(const json::Node& object, std::string_view key) {
  // The loop runs on after a match so that a later duplicate replaces an earlier one:
  // {"op":"read","op":"list"} yields "list".
  const json::Node* found = nullptr;
  for (const json::Member& entry : object.members) {
    if (entry.key == key) found = &entry.value;
  }
  return found;
}

std::optional<std::string> string_member(const json::Node& object, std::string_view key) {
  const json::Node* value = member(object, key);
  // A member of another type counts as absent, so {"op":5} is later reported as a missing op.
  if (value == nullptr || value->kind != json::NodeKind::string) return std::nullopt;
  return value->text;
}

/// Where a Base64 text stops being canonical, for the error message.
std::string base64_fault(std::string_view text) {
  if (text.size() % 4 != 0) return fmt::format("length {} is not a multiple of 4", text.size());
  auto is_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '=') {
      // Padding may stand only in the last two places: in a text of 8 characters, "=" at offset 5
      // is reported (5 + 2 < 8), at offset 6 it is not.
      if (at + 2 < text.size()) return fmt::format("invalid padding at offset {}", at);
      continue;
    }
    if (!is_alphabet(c)) return fmt::format("invalid symbol at offset {}", at);
  }
  // Reached when each character passes on its own but the ending is wrong, as in "QQ=A", where a
  // symbol follows the padding.
  return "invalid last symbol or padding";
}

}  // namespace

Result<ClipboardRequest> parse_clipboard_request(std::string_view line) {
  auto document = json::parse_document(line);
  if (!document) return fail("invalid JSON: {}", document.error().display());
  ClipboardRequest request;
  if (document->kind != json::NodeKind::object) return request;
  request.op = string_member(*document, "op");
  request.mime = string_member(*document, "mime");
  // An empty type is treated as not given, so a write falls back to the default type and a read
  // leaves the choice to the backend.
  if (request.mime && request.mime->empty()) request.mime.reset();
  request.data_b64 = string_member(*document, "data_b64");
  return request;
}

std::size_t max_clipboard_request_line(std::uint64_t max_bytes) {
  constexpr std::uint64_t envelope = 64 * 1024;
  constexpr std::uint64_t largest = std::numeric_limits<std::size_t>::max();
  // Rounding up through the remainder avoids adding to `max_bytes`, which could wrap near its
  // maximum. For 10 bytes this gives 3 + 1 = 4 groups, so 16 characters plus 65536, or 65552.
  std::uint64_t groups = max_bytes / 3 + (max_bytes % 3 != 0 ? 1 : 0);
  // Dividing the largest value instead of multiplying the groups detects the overflow before it
  // can happen.
  if (groups > (largest - envelope) / 4) return static_cast<std::size_t>(largest);
  return static_cast<std::size_t>(groups * 4 + envelope);
}

std::string clipboard_list_reply(const std::vector<std::string>& types) {
  return reply_line(json::Value{{"ok", true}, {"types", types}});
}

std::string clipboard_read_reply(std::string_view bytes, std::string_view mime) {
  return reply_line(json::Value{{"data_b64", base64_encode(bytes)}, {"mime", std::string(mime)}, {"ok", true}});
}

std::string clipboard_write_reply() { return reply_line(json::Value{{"ok", true}}); }

std::string clipboard_error_reply(std::string_view message) {
  return reply_line(json::Value{{"error", std::string(message)}, {"ok", false}});
}

Result<std::string> decode_clipboard_payload(std::string_view text, std::uint64_t limit) {
  auto bytes = base64_decode(text);
  // The decoder gives no reason, so the text is scanned a second time, only on failure, to find
  // one.
  if (!bytes) return fail("invalid base64 data: {}", base64_fault(text));
  // The limit applies to decoded bytes, not to the Base64 text; a payload of exactly `limit` bytes
  // passes.
  if (bytes->size() > limit) return fail("clipboard payload is {} bytes, above limit {}", bytes->size(), limit);
  return std::move(*bytes);
}

std::string command_failure_message(std::string_view command, std::string_view standard_error) {
  // A tool may print any bytes, so they are made valid UTF-8 before they become message text.
  // `trimmed` points into `text`, which must therefore outlive it.
  std::string text = to_utf8_lossy(standard_error);
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return fmt::format("{} failed", command);
  return fmt::format("{} failed: {}", command, trimmed);
}

}  // namespace kiv
