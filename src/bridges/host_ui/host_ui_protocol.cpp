/*
 * Builds outgoing request lines and sorts incoming ones for a client that awaits one answer at a
 * time. The id ties the two together: a line counts as the answer only when it carries the id
 * being awaited. Nothing is kept between calls, so the loop over lines that are not the answer
 * belongs to the caller.
 */
#include "bridges/host_ui/host_ui_protocol.h"

#include "json/document.h"
#include "util/text.h"

namespace kiv {

std::string host_ui_request_line(std::string_view id, std::string_view method, const json::Value& params) {
  json::Value request = json::Value::object();
  request["id"] = std::string(id);
  request["kind"] = "request";
  request["method"] = std::string(method);
  request["params"] = params;
  request["v"] = HOST_UI_PROTOCOL_VERSION;
  return json::write_compact(request) + "\n";
}

Result<HostUiReply> read_host_ui_line(std::string_view line, std::string_view id) {
  // The strict document reader bounds nesting, so a hostile line cannot exhaust the stack.
  auto document = json::parse_document(trim_unicode_whitespace(line));
  // Only text that does not parse is an error; valid JSON of another shape, such as `[1]`, gives
  // the default reply of kind `other`.
  if (!document) return fail("invalid host UI response: {}", document.error().display());
  HostUiReply reply;
  const json::Node& node = *document;
  if (node.kind != json::NodeKind::object) return reply;
  // A repeated key counts with its last value, as a generic JSON reader would read it.
  const json::Node* kind = nullptr;
  const json::Node* reply_id = nullptr;
  const json::Node* ok = nullptr;
  const json::Node* result = nullptr;
  const json::Node* error = nullptr;
  for (const json::Member& member : node.members) {
    if (member.key == "kind") kind = &member.value;
    if (member.key == "id") reply_id = &member.value;
    if (member.key == "ok") ok = &member.value;
    if (member.key == "result") result = &member.value;
    if (member.key == "error") error = &member.value;
  }
  auto is_string = [](const json::Node* value, std::string_view text) {
    return value != nullptr && value->kind == json::NodeKind::string && value->text == text;
  };
  // The id must be a JSON string: with "7" awaited, a line holding the number 7 is passed over.
  if (!is_string(kind, "response") || !is_string(reply_id, id)) return reply;
  if (ok != nullptr && ok->kind == json::NodeKind::boolean && ok->boolean) {
    reply.kind = HostUiReply::Kind::result;
    reply.result = result != nullptr ? json::to_value(*result) : json::Value(nullptr);
    return reply;
  }
  // Reached when `ok` is false, absent or not a boolean, so a response with `"ok": 1` is a failure
  // even if it carries a `result`.
  reply.kind = HostUiReply::Kind::failure;
  reply.error = "host UI request failed";
  if (error != nullptr && error->kind == json::NodeKind::object) {
    const json::Node* message = nullptr;
    for (const json::Member& member : error->members) {
      if (member.key == "message") message = &member.value;
    }
    if (message != nullptr && message->kind == json::NodeKind::string) reply.error = message->text;
  }
  return reply;
}

}  // namespace kiv
