/*
 * Translates between the JSON lines of the auth-proxy socket and the message structs. Incoming
 * lines go through parse_shim_message, which reads the tag, picks the matching record schema and
 * lets read_variant fill the struct; headers inside it are read by the Decoder specialization.
 * Outgoing messages take the opposite way through serialize_proxy_message, which builds an ordered
 * object by hand. Parse errors are passed up unchanged, so the caller receives the reader's own
 * error.
 */
#include "bridges/auth_proxy/messages.h"

#include <array>

#include "json/record_reader.h"
#include "json/value.h"
#include "util/text.h"

namespace kiv::json {

template <>
struct Decoder<CallbackHeader> {
  // Exactly two elements are accepted: ["Accept"] and ["Accept", "a", "b"] both fail. If an
  // element is not a string, the error comes from that element's own decoder rather than from the
  // pair.
  static ReadResult<CallbackHeader> decode(const Node& node) {
    if (node.kind != NodeKind::array || node.elements.size() != 2) {
      return std::unexpected(invalid_type(node, "a [name, value] pair of strings"));
    }
    auto name = Decoder<std::string>::decode(node.elements[0]);
    if (!name) return std::unexpected(name.error());
    auto value = Decoder<std::string>::decode(node.elements[1]);
    if (!value) return std::unexpected(value.error());
    return CallbackHeader{std::move(*name), std::move(*value)};
  }
};

}  // namespace kiv::json

namespace kiv {

namespace {

// The order matters: parse_shim_message treats index 0 as "open_url" and any other index as
// "callback_response", so a new name here needs its own branch there.
constexpr std::array<std::string_view, 2> shim_type_names = {"open_url", "callback_response"};

const json::RecordSchema<ShimMessage::OpenUrl>& open_url_schema() {
  using Record = ShimMessage::OpenUrl;
  // Built on the first call and shared by later ones. A line without "callback_port" is accepted,
  // and the field then stays empty, meaning that no callback is awaited.
  static const json::RecordSchema<Record> schema{
      "struct variant ShimMessage::OpenUrl",
      {json::required_field("session_id", &Record::session_id), json::required_field("url", &Record::url),
       json::defaulted_field("callback_port", &Record::callback_port)},
      json::UnknownKeys::ignore};
  return schema;
}

const json::RecordSchema<ShimMessage::CallbackResponse>& callback_response_schema() {
  using Record = ShimMessage::CallbackResponse;
  static const json::RecordSchema<Record> schema{
      "struct variant ShimMessage::CallbackResponse",
      {json::required_field("session_id", &Record::session_id), json::required_field("request_id", &Record::request_id),
       json::required_field("status", &Record::status), json::required_field("headers", &Record::headers),
       json::required_field("body", &Record::body)},
      json::UnknownKeys::ignore};
  return schema;
}

template <typename Variant>
std::expected<ShimMessage, json::ReadError> read_variant(const json::Node& node,
                                                         const json::RecordSchema<Variant>& schema) {
  // Value-initialized, so a member the line leaves out keeps its default instead of holding an
  // indeterminate value.
  Variant variant{};
  if (auto status = json::read_record_members(node, schema, variant, "type"); !status) {
    return std::unexpected(status.error());
  }
  return ShimMessage{std::move(variant)};
}

json::OrderedValue headers_value(const std::vector<CallbackHeader>& headers) {
  json::OrderedValue array = json::OrderedValue::array();
  // Pairs keep the order and repeats of headers, which an object keyed by name could not: two
  // "Cookie" headers stay two entries.
  for (const CallbackHeader& header : headers) array.push_back(json::OrderedValue::array({header.name, header.value}));
  return array;
}

}  // namespace

std::expected<ShimMessage, json::ReadError> parse_shim_message(std::string_view line) {
  auto document = json::parse_document(trim_unicode_whitespace(line));
  if (!document) return std::unexpected(document.error());
  auto type = json::read_tag(*document, "type", "internally tagged enum ShimMessage", shim_type_names);
  if (!type) return std::unexpected(type.error());
  // The tag may stand anywhere in the object, so the whole document is parsed first and its
  // members are read only once the kind is known.
  if (*type == 0) return read_variant(*document, open_url_schema());
  return read_variant(*document, callback_response_schema());
}

std::string serialize_proxy_message(const ProxyMessage& message) {
  // Members are written in the order they are assigned below, so moving an assignment changes the
  // line that is sent.
  json::OrderedValue object = json::OrderedValue::object();
  // One branch is needed for each alternative of the variant. An alternative without a branch
  // would still compile, but would be sent as an object with no "type".
  if (const auto* prompt = std::get_if<ProxyMessage::PromptResult>(&message.kind)) {
    object["type"] = "prompt_result";
    object["session_id"] = prompt->session_id;
    object["allowed"] = prompt->allowed;
  } else if (const auto* request = std::get_if<ProxyMessage::CallbackRequest>(&message.kind)) {
    object["type"] = "callback_request";
    object["session_id"] = request->session_id;
    object["request_id"] = request->request_id;
    object["method"] = request->method;
    object["path"] = request->path;
    object["headers"] = headers_value(request->headers);
    object["body"] = request->body;
  } else if (const auto* complete = std::get_if<ProxyMessage::SessionComplete>(&message.kind)) {
    object["type"] = "session_complete";
    object["session_id"] = complete->session_id;
  } else if (const auto* error = std::get_if<ProxyMessage::Error>(&message.kind)) {
    object["type"] = "error";
    object["session_id"] = error->session_id;
    object["message"] = error->message;
  }
  return json::write_compact(object);
}

}  // namespace kiv
