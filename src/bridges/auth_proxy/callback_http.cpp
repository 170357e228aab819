/*
 * Reads one HTTP request from a connection, splits it into method, path, headers and body, and
 * builds the answer sent back. read_callback_request collects the head, has
 * parse_callback_request_head take it apart, and uses the content length found there to read the
 * body. In the other direction, write_callback_http_response sends the text built by
 * format_callback_http_response, which filters the headers and works out the length itself. No
 * state is kept between calls.
 */
#include "bridges/auth_proxy/callback_http.h"

#include <fmt/format.h>

#include "util/socket_io.h"
#include "util/text.h"

namespace kiv {

namespace {

// Only `name` is folded to lower case, so `expected` must be passed in lower case or it can never
// match.
bool names(std::string_view name, std::string_view expected) { return ascii_lowercase(name) == expected; }

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "OK";
  }
}

// Runs of blanks count as one separator, and blanks at either end add nothing, so no returned word
// is empty. The words are views into `line` and live only as long as its bytes.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  auto is_blank_byte = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (at < line.size()) {
    while (at < line.size() && is_blank_byte(line[at])) ++at;
    std::size_t start = at;
    while (at < line.size() && !is_blank_byte(line[at])) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

}  // namespace

Result<CallbackHttpRequest> parse_callback_request_head(std::string_view head) {
  // `text` owns the converted bytes that every view in `lines` points into, so it must outlive the
  // parsing; whatever goes into the request is copied to a string.
  std::string text = to_utf8_lossy(head);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a line feed is kept as a line of its own; stopping here also avoids
    // adding 1 to npos below.
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  if (lines.empty()) return fail("empty HTTP request");
  std::vector<std::string_view> request_line = split_words(lines.front());
  if (request_line.empty()) return fail("missing HTTP method");
  if (request_line.size() < 2) return fail("missing HTTP path");
  CallbackHttpRequest request;
  request.method = std::string(request_line[0]);
  request.path = std::string(request_line[1]);
  for (std::size_t index = 1; index < lines.size(); ++index) {
    std::string_view line = trim_unicode_whitespace(lines[index]);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    CallbackHeader header{std::string(trim_unicode_whitespace(line.substr(0, colon))),
                          std::string(trim_unicode_whitespace(line.substr(colon + 1)))};
    if (names(header.name, "content-length")) {
      unsigned long long length = 0;
      // A value that is not a number, such as "abc", counts as 0, so read_callback_request reads
      // no body. Each match overwrites the field: "5" followed by "abc" ends as 0.
      if (!parse_unsigned(header.value, ~0ULL, length)) length = 0;
      request.content_length = static_cast<std::size_t>(length);
    }
    request.headers.push_back(std::move(header));
  }
  return request;
}

Result<CallbackHttpRequest> read_callback_request(int connection, const IoWait& wait) {
  std::string head;
  while (true) {
    char byte = 0;
    // The body is read by a separate LineReader further down, which would miss any body bytes that
    // a larger read took here.
    auto got = read_some(connection, &byte, 1, wait);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail("the browser closed the connection before its request was complete");
    head.push_back(byte);
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    // The blank line is tested first, so a head that ends at exactly 65537 bytes still passes,
    // while one that reaches that size unfinished fails.
    if (head.size() >= max_callback_head_bytes) return fail("HTTP request headers too large");
  }
  auto request = parse_callback_request_head(head);
  if (!request) return request;
  // The announced length is checked before the reader is created, so an oversized body is refused
  // without reading any of it.
  if (request->content_length > max_callback_body_bytes) return fail("HTTP request body too large");
  if (request->content_length > 0) {
    LineReader reader(connection, request->content_length);
    auto body = reader.read_exact(request->content_length, wait);
    if (!body) return std::unexpected(body.error());
    // The replacement can change the size, so the body may no longer be `content_length` bytes
    // long: a single invalid byte becomes the three bytes of U+FFFD.
    request->body = to_utf8_lossy(*body);
  }
  return request;
}

std::string format_callback_http_response(std::uint16_t status, const std::vector<CallbackHeader>& headers,
                                          std::string_view body) {
  std::string response = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  bool has_connection = false;
  for (const CallbackHeader& header : headers) {
    if (!is_http_token(header.name) || !is_safe_header_value(header.value)) continue;
    // The length written after this loop is counted from `body`; a second length or a chunked
    // encoding beside it would contradict how the body is really sent.
    if (names(header.name, "content-length") || names(header.name, "transfer-encoding")) continue;
    if (names(header.name, "connection")) has_connection = true;
    response += fmt::format("{}: {}\r\n", header.name, header.value);
  }
  response += fmt::format("Content-Length: {}\r\n", body.size());
  if (!has_connection) response += "Connection: close\r\n";
  response += "\r\n";
  response += body;
  return response;
}

Result<void> write_callback_http_response(int connection, std::uint16_t status,
                                          const std::vector<CallbackHeader>& headers, std::string_view body) {
  return send_all(connection, format_callback_http_response(status, headers, body));
}

}  // namespace kiv
