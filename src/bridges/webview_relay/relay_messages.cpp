#include "bridges/webview_relay/relay_messages.h"

#include <algorithm>
#include <cstring>

#include "crypto/base64.h"
#include "json/record_reader.h"
#include "json/value.h"
#include "util/text.h"

namespace kiv {

namespace {

using json::Node;
using json::ReadError;
using json::ReadResult;
using json::ReadStatus;

template <typename T>
std::expected<T, std::string> as_text_error(ReadResult<T> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

const json::RecordSchema<RegisterRequest>& register_request_schema() {
  static const json::RecordSchema<RegisterRequest> schema{
      "internally tagged enum RegisterRequest",
      {
          json::required_field("port", &RegisterRequest::port),
          {"base_path", false,
           [](const Node& node, RegisterRequest& record) -> ReadStatus {
             auto value = json::decode<std::optional<std::string>>(node);
             if (!value) return std::unexpected(value.error());
             record.base_path = value->value_or("");
             return {};
           }},
      },
      json::UnknownKeys::ignore};
  return schema;
}

const json::RecordSchema<RegisterResponse>& register_response_schema() {
  static const json::RecordSchema<RegisterResponse> schema{
      "struct RegisterResponse",
      {
          json::required_field("ok", &RegisterResponse::ok),
          json::defaulted_field("error", &RegisterResponse::error),
          json::defaulted_field("host_port", &RegisterResponse::host_port),
          json::defaulted_field("base_path", &RegisterResponse::base_path),
          json::defaulted_field("url", &RegisterResponse::url),
      },
      json::UnknownKeys::ignore};
  return schema;
}

ReadStatus read_headers(const Node& node, RelayResponse& record) {
  if (node.kind == json::NodeKind::null) return {};
  auto pairs = json::decode<std::vector<std::vector<std::string>>>(node);
  if (!pairs) return std::unexpected(pairs.error());
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    std::vector<std::string>& pair = (*pairs)[i];
    if (pair.size() != 2) {
      return std::unexpected(json::invalid_value(node.elements[i], "a [name, value] pair"));
    }
    record.headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return {};
}

// Decoded straight from the parsed text: a relayed body is megabytes, not worth another copy.
ReadStatus read_body(const Node& node, RelayResponse& record) {
  if (node.kind == json::NodeKind::null) return {};
  if (node.kind != json::NodeKind::string) return std::unexpected(json::invalid_type(node, "a string"));
  record.body = base64_decode(node.text).value_or("");
  return {};
}

const json::RecordSchema<RelayResponse>& relay_response_schema() {
  static const json::RecordSchema<RelayResponse> schema{"struct RelayResponse",
                                                        {
                                                            json::required_field("ok", &RelayResponse::ok),
                                                            json::defaulted_field("error", &RelayResponse::error),
                                                            json::defaulted_field("status", &RelayResponse::status),
                                                            json::defaulted_field("reason", &RelayResponse::reason),
                                                            {"headers", false, read_headers},
                                                            {"body_base64", false, read_body},
                                                        },
                                                        json::UnknownKeys::ignore};
  return schema;
}

constexpr std::string_view BODY_KEY = "body_base64";

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

/// Where the body's Base64 lies in an answer that ends with it as the shim writes it,
/// `, "body_base64": "<Base64>"}` with JSON white space allowed between the tokens.
struct TrailingBody {
  std::size_t comma = 0;  ///< the comma before the key: the members before it end there
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// Walks back from the end of `text` over the tokens of `TrailingBody`; nothing when they are
/// not there. Whether the text before them is a JSON object is left to the caller.
std::optional<TrailingBody> find_trailing_body(std::string_view text) {
  std::size_t at = text.size();  // one past the character looked at next
  auto skip_whitespace = [&] {
    while (at > 0 && is_json_whitespace(text[at - 1])) --at;
  };
  auto take = [&](std::string_view token) {
    skip_whitespace();
    if (at < token.size() || text.substr(at - token.size(), token.size()) != token) return false;
    at -= token.size();
    return true;
  };
  TrailingBody found;
  if (!take("}") || !take("\"")) return std::nullopt;
  found.end = at;
  while (at > 0 && is_base64_character(text[at - 1])) --at;
  found.begin = at;
  if (at == 0 || text[at - 1] != '"') return std::nullopt;
  --at;
  if (!take(":") || !take("\"body_base64\"") || !take(",")) return std::nullopt;
  found.comma = at;
  return found;
}

/// The answer read from the members before a trailing body, with that body decoded in place;
/// nothing when the text before it is not an object of other members that reads as an answer
/// (the whole text is then read as it is, for the reader's own errors).
std::optional<RelayAnswer> read_answer_with_trailing_body(std::span<char> text) {
  auto found = find_trailing_body(std::string_view(text.data(), text.size()));
  if (!found) return std::nullopt;
  // The members before the body, closed where the body's member begins: parsing the whole
  // answer would copy the body once more.
  char& comma = text[found->comma];
  comma = '}';
  auto head = json::parse_document(std::string_view(text.data(), found->comma + 1));
  comma = ',';
  // "{}" closes nothing that a comma could follow, and a second body key would be refused.
  if (!head || head->kind != json::NodeKind::object || head->members.empty()) return std::nullopt;
  if (std::any_of(head->members.begin(), head->members.end(),
                  [](const json::Member& member) { return member.key == BODY_KEY; })) {
    return std::nullopt;
  }
  auto response = json::read_record(*head, relay_response_schema());
  if (!response) return std::nullopt;
  RelayAnswer answer{std::move(*response), {}};
  std::span<char> encoded = text.subspan(found->begin, found->end - found->begin);
  // Not canonical Base64 reads as no body, as `read_body` has it.
  if (auto decoded = base64_decode_in_place(encoded)) answer.body = std::string_view(encoded.data(), *decoded);
  return answer;
}

/// A JSON string literal; text that is not UTF-8 is written with U+FFFD.
std::string json_string(std::string_view text) { return json::write_compact(json::Value(std::string(text))); }

}  // namespace

std::expected<RegisterRequest, std::string> read_register_request(std::string_view text) {
  auto document = json::parse_document(trim_unicode_whitespace(text));
  if (!document) return std::unexpected(document.error().display());
  static constexpr std::string_view variants[] = {"register"};
  if (auto tag = json::read_tag(*document, "type", "internally tagged enum RegisterRequest", variants); !tag) {
    return std::unexpected(tag.error().display());
  }
  RegisterRequest request;
  if (auto read = json::read_record_members(*document, register_request_schema(), request, "type"); !read) {
    return std::unexpected(read.error().display());
  }
  return request;
}

std::string write_register_response(const RegisterResponse& response) {
  json::OrderedValue reply = json::OrderedValue::object();
  reply["ok"] = response.ok;
  if (response.error) reply["error"] = *response.error;
  if (response.host_port) reply["host_port"] = *response.host_port;
  if (response.base_path) reply["base_path"] = *response.base_path;
  if (response.url) reply["url"] = *response.url;
  return json::write_compact(reply);
}

std::expected<RegisterResponse, std::string> read_register_response(std::string_view text) {
  auto document = json::parse_document(trim_unicode_whitespace(text));
  if (!document) return std::unexpected(document.error().display());
  return as_text_error(json::read_record(*document, register_response_schema()));
}

std::string normalize_base_path(std::string_view base_path) {
  std::string_view trimmed = trim_unicode_whitespace(base_path);
  std::size_t end = trimmed.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  trimmed = trimmed.substr(0, end + 1);
  return trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
}

std::string relay_http_request_line(const RelayHttpRequest& request) {
  std::string line;
  line.reserve(256 + request.body.size() * 4 / 3);
  line += "{\"type\":\"http_request\",\"port\":";
  line += std::to_string(request.target.port);
  line += ",\"base_path\":" + json_string(request.target.base_path);
  line += ",\"method\":" + json_string(request.method);
  line += ",\"path\":" + json_string(request.path);
  line += ",\"headers\":[";
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    if (i > 0) line += ',';
    line += "[" + json_string(request.headers[i].first) + "," + json_string(request.headers[i].second) + "]";
  }
  line += ']';
  if (!request.body.empty()) {
    // Base64 needs no escaping inside a JSON string.
    line += ",\"body_base64\":\"";
    line += base64_encode(request.body);
    line += '"';
  }
  line += "}\n";
  return line;
}

std::expected<RelayResponse, std::string> read_relay_response(std::string_view text) {
  std::string line(text);
  auto answer = read_relay_answer_in_place(line);
  if (!answer) return std::unexpected(std::move(answer.error()));
  answer->response.body = std::string(answer->body);
  return std::move(answer->response);
}

std::expected<RelayAnswer, std::string> read_relay_answer_in_place(std::span<char> line) {
  std::string_view trimmed = trim_unicode_whitespace(std::string_view(line.data(), line.size()));
  std::span<char> text = line.subspan(static_cast<std::size_t>(trimmed.data() - line.data()), trimmed.size());
  if (auto answer = read_answer_with_trailing_body(text)) return std::move(*answer);
  auto document = json::parse_document(trimmed);
  if (!document) return std::unexpected(document.error().display());
  auto response = as_text_error(json::read_record(*document, relay_response_schema()));
  if (!response) return std::unexpected(std::move(response.error()));
  // The body is shorter than its Base64, which was part of the line.
  RelayAnswer answer{std::move(*response), {}};
  std::memcpy(line.data(), answer.response.body.data(), answer.response.body.size());
  answer.body = std::string_view(line.data(), answer.response.body.size());
  answer.response.body.clear();
  return answer;
}

}  // namespace kiv
