/*
 * Carries one browser request to the sandbox's shim and the answer back. `relay_http_request`
 * drives the exchange: `read_request` collects head and body, unsuitable headers are left out, and
 * `ask_shim` sends the request as one message over a new socket and reads a one-line answer. That
 * answer is parsed inside the answer buffer, which therefore has to last until the response is
 * sent. Errors travel as text up to `relay_http_request`, which decides whether the browser gets a
 * 502 or just a closed connection. Both sides' headers are checked, since neither side may break
 * the other's message framing.
 */
#include "bridges/webview_relay/relay_http.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "util/text.h"

namespace kiv {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::string_view HEAD_END = "\r\n\r\n";

// Comparing the sizes first spares lowercasing names that cannot match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

/// A reason phrase that can stand in the status line: tab, space and visible characters.
bool is_safe_reason(std::string_view reason) {
  return std::all_of(reason.begin(), reason.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and UTF-8
    // phrases would be refused.
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

struct ReadRequest {
  HttpRequestHead head;
  std::string body;
};

// Reads in chunks until the blank line turns up, takes what came after it as the start of the
// body, then reads only as many bytes as the announced length still lacks.
std::expected<ReadRequest, std::string> read_request(int fd, const RelayHttpLimits& limits, const IoWait& wait) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    std::size_t used = buffer.size();
    buffer.resize(used + READ_CHUNK);
    auto got = read_some(fd, buffer.data() + used, READ_CHUNK, wait);
    // Cut back to what arrived, so that the search below does not run over the zero bytes `resize`
    // added.
    buffer.resize(used + (got ? *got : 0));
    if (!got) return std::unexpected(got.error().message);
    if (*got == 0) return std::unexpected("request ended early");
    // Only the new bytes (and the three before them) can complete the blank line.
    head_end = buffer.find(HEAD_END, used >= 3 ? used - 3 : 0);
    // Body bytes read along with the head do not count against the head's limit.
    const std::size_t head_size = head_end == std::string::npos ? buffer.size() : head_end;
    // Checked also when the blank line was found, because the chunk that brought it may have
    // carried the head past the limit.
    if (head_size > limits.max_head) return std::unexpected("request too large");
  }
  auto head = parse_request_head(std::string_view(buffer).substr(0, head_end));
  if (!head) return std::unexpected(head.error());
  ReadRequest request{std::move(*head), buffer.substr(head_end + HEAD_END.size())};
  buffer = {};
  std::string& body = request.body;
  while (body.size() < request.head.content_length) {
    // The announced length is not refused up front; the bytes held are what counts. With a limit
    // of 2 MiB and 5 MiB announced, reading stops at the first check that finds more than 2 MiB.
    if (body.size() > limits.max_body) return std::unexpected("body too large");
    std::size_t used = body.size();
    std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(READ_CHUNK, request.head.content_length - static_cast<std::uint64_t>(used)));
    body.resize(used + wanted);
    auto got = read_some(fd, body.data() + used, wanted, wait);
    body.resize(used + (got ? *got : 0));
    if (!got) return std::unexpected(got.error().message);
    if (*got == 0) break;  // a shorter body than announced is forwarded as it came
  }
  // The loop ends without a check after its last read, and does not run at all when the first
  // chunks held the whole body, so the limit is tested once more.
  if (body.size() > limits.max_body) return std::unexpected("body too large");
  // Bytes past the announced length came along with the head and are not part of this request. A
  // head without a content-length has length 0, which leaves the body empty.
  if (body.size() > request.head.content_length) body.resize(static_cast<std::size_t>(request.head.content_length));
  return request;
}

bool asks_for_websocket(const HttpRequestHead& head) {
  return std::any_of(head.headers.begin(), head.headers.end(), [](const HttpHeader& header) {
    return equal_ignoring_ascii_case(header.first, "upgrade") && equal_ignoring_ascii_case(header.second, "websocket");
  });
}

/// The shim's answer, read into `buffer`, or the text of why there is none.
std::expected<RelayAnswer, std::string> ask_shim(const std::filesystem::path& relay_dir,
                                                 const RelayHttpRequest& request, const RelayHttpLimits& limits,
                                                 const StopSignal* stop, RelayAnswerBuffer& buffer) {
  // The directory is shared with the sandbox: whatever sits at this name must be a socket of
  // this user, never a link to some other socket of the host.
  auto upstream = connect_unix_socket(relay_dir / "upstream.sock", geteuid(), limits.upstream_read_timeout, stop);
  if (!upstream) return std::unexpected(upstream.error().message);
  IoWait wait;
  // The timeout bounds each wait, not the whole exchange: a shim that keeps sending may take
  // longer in total.
  wait.idle_timeout = limits.upstream_read_timeout;
  wait.stop = stop;
  if (auto sent = send_all(upstream->get(), relay_http_request_line(request), wait); !sent) {
    return std::unexpected(sent.error().message);
  }
  auto line = buffer.read_line(upstream->get(), limits.max_reply, wait);
  if (!line) return std::unexpected(line.error().message);
  // No value means that the stream ended before any byte; a line of white space is reported the
  // same way below.
  if (!*line) return std::unexpected("sandbox relay closed without a response");
  std::string_view text(line->value().data(), line->value().size());
  if (is_blank(text)) return std::unexpected("sandbox relay closed without a response");
  if (!is_valid_utf8(text)) return std::unexpected("line is not valid UTF-8");
  // The parser works on the buffer's own bytes, so the buffer must not be read into again or
  // dropped before the answer is used up.
  return read_relay_answer_in_place(**line);
}

}  // namespace

std::expected<HttpRequestHead, std::string> parse_request_head(std::string_view head) {
  // The pieces and tokens below are views into this local copy, so whatever is returned has to be
  // copied out of them.
  std::string text = to_utf8_lossy(head);
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    std::size_t end = rest.find("\r\n");
    // Without a further "\r\n", `substr` takes all that is left, so the last line counts too: "GET
    // / HTTP/1.1\r\nHost: a" gives two pieces.
    pieces.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  if (pieces.empty()) return std::unexpected("missing request line");
  std::vector<std::string_view> tokens = split_unicode_whitespace(pieces.front());
  if (tokens.empty()) return std::unexpected("missing method");
  if (tokens.size() < 2) return std::unexpected("missing target");
  HttpRequestHead parsed;
  parsed.method = std::string(tokens[0]);
  parsed.target = std::string(tokens[1]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // The first colon divides the line, so "Host: localhost:80" gives the value "localhost:80".
    std::size_t colon = piece.find(':');
    if (piece.empty() || colon == std::string_view::npos) continue;
    std::string name(trim_unicode_whitespace(piece.substr(0, colon)));
    std::string value(trim_unicode_whitespace(piece.substr(colon + 1)));
    if (equal_ignoring_ascii_case(name, "content-length")) {
      unsigned long long length = 0;
      // Each such header overwrites the one before, so a readable length followed by an unreadable
      // one ends as 0.
      parsed.content_length = parse_unsigned(value, ~0ULL, length) ? length : 0;
    }
    parsed.headers.emplace_back(std::move(name), std::move(value));
  }
  return parsed;
}

bool is_hop_by_hop_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> names = {"connection",          "keep-alive", "proxy-authenticate",
                                                            "proxy-authorization", "te",         "trailer",
                                                            "transfer-encoding",   "upgrade"};
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view hop) { return equal_ignoring_ascii_case(name, hop); });
}

std::string_view reason_for_status(std::uint16_t status) {
  switch (status) {
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "OK";
  }
}

// The reason goes into the status line unchecked, so callers must pass one without line breaks;
// those in this file pass constants. The body may hold any text, as it follows the blank line.
std::string plain_http_response(std::uint16_t status, std::string_view reason, std::string_view body) {
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\ncontent-type: text/plain; charset=utf-8\r\n\r\n",
      status, reason, body.size());
  response += body;
  return response;
}

std::string relay_response_head(const RelayResponse& response, std::size_t body_size) {
  // An answer with neither status nor reason becomes "500 Internal Server Error".
  std::uint16_t status = response.status.value_or(500);
  std::string_view reason = response.reason && is_safe_reason(*response.reason) ? std::string_view(*response.reason)
                                                                                : reason_for_status(status);
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status, reason, body_size);
  for (const auto& [name, value] : response.headers) {
    // The sandbox picks these: a header it could smuggle a line break into would let it
    // write the host browser's response for it.
    if (is_hop_by_hop_header(name) || equal_ignoring_ascii_case(name, "content-length")) continue;
    // A header that fails is left out by itself; the rest of the response still goes to the
    // browser.
    if (!is_http_token(name) || !is_safe_header_value(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string render_relay_response(const RelayResponse& response) {
  // Joins the body stored in the response itself. `relay_http_request` sends head and body
  // separately instead, which spares copying a large body.
  return relay_response_head(response, response.body.size()) + response.body;
}

Result<void> relay_http_request(UniqueFd connection, const std::filesystem::path& relay_dir, const RelayTarget& target,
                                const RelayHttpLimits& limits, const StopSignal* stop,
                                RelayAnswerBuffer* answer_buffer) {
  IoWait browser_wait;
  browser_wait.idle_timeout = limits.browser_read_timeout;
  browser_wait.stop = stop;
  auto request = read_request(connection.get(), limits, browser_wait);
  if (!request) return std::unexpected(Error(request.error()));
  // Writes to the browser wait as long as it needs, unless the relay stops.
  IoWait write_wait;
  write_wait.stop = stop;
  if (asks_for_websocket(request->head)) {
    return send_all(connection.get(),
                    plain_http_response(501, "Not Implemented", "WebSocket relay is not implemented yet\n"),
                    write_wait);
  }
  // Method, target and body are moved out of the request; the headers start empty and are filled
  // from those that pass the checks below.
  RelayHttpRequest forwarded{
      target, std::move(request->head.method), std::move(request->head.target), {}, std::move(request->body)};
  for (HttpHeader& header : request->head.headers) {
    if (is_http_token(header.first) && is_safe_header_value(header.second))
      forwarded.headers.push_back(std::move(header));
  }
  // Declared at function level because the answer read into it is still needed by the last send.
  std::optional<RelayAnswerBuffer> own_buffer;
  if (answer_buffer == nullptr) {
    // The extra byte is for the "\n": `read_line` allows at most `capacity() - 1` bytes, so
    // without it a line of exactly `max_reply` bytes would be refused.
    auto reserved = RelayAnswerBuffer::reserve(limits.max_reply + 1);
    if (!reserved) {
      return send_all(
          connection.get(),
          plain_http_response(502, "Bad Gateway", "Sandbox relay unavailable: " + reserved.error().message + "\n"),
          write_wait);
    }
    answer_buffer = &own_buffer.emplace(std::move(*reserved));
  }
  auto answer = ask_shim(relay_dir, forwarded, limits, stop, *answer_buffer);
  if (!answer) {
    return send_all(connection.get(),
                    plain_http_response(502, "Bad Gateway", "Sandbox relay unavailable: " + answer.error() + "\n"),
                    write_wait);
  }
  const RelayResponse& reply = answer->response;
  // Here the shim did answer, but reports a failure of its own; its error text, if it gave one,
  // becomes the body.
  if (!reply.ok) {
    return send_all(connection.get(),
                    plain_http_response(502, "Bad Gateway", reply.error.value_or("sandbox relay error") + "\n"),
                    write_wait);
  }
  if (auto sent = send_all(connection.get(), relay_response_head(reply, answer->body.size()), write_wait); !sent) {
    return sent;
  }
  // `connection` is owned by this call, so the socket closes once the function is done, as the
  // "Connection: close" header announced.
  return send_all(connection.get(), answer->body, write_wait);
}

}  // namespace kiv
