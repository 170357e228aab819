// The bridge between the window tool's line protocol on standard input/output and the
// host-UI service's request/response/event protocol on the socket.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "socket_connection.hpp"

namespace vistrel_shim {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view shim_version = "0.1.0";

/// Serialises without ever throwing: invalid UTF-8 in a value becomes U+FFFD.
inline std::string to_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// The object parsed from `line`, or a discarded value when it is not JSON.
inline Json parse_line(const std::string& line) { return Json::parse(line, nullptr, false); }

/// The text member `name` of `object`; a missing or non-text member counts as empty text.
inline std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

/// Standard Base64 with padding. Anything else (stray characters, bad padding, non-zero
/// unused bits) yields nothing.
inline std::expected<std::string, bool> decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::unexpected(false);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    bool last = group + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text[group + static_cast<std::size_t>(i)];
      if (c == '=') {
        if (!last || i < 2) return std::unexpected(false);
        ++padding;
        values[i] = 0;
        continue;
      }
      if (padding > 0) return std::unexpected(false);
      values[i] = value_of(c);
      if (values[i] < 0) return std::unexpected(false);
    }
    std::uint32_t bits = (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
                         (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      return std::unexpected(false);
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

/// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      unsigned char next = byte(i + valid);
      unsigned char min = valid == 1 ? low : 0x80, max = valid == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += valid;
  }
  return out;
}

/// The page text carried Base64-encoded in the "html" member; invalid Base64 is an empty page.
inline std::string decode_page(const Json& command) {
  auto decoded = decode_base64(text_member(command, "html"));
  return decoded ? utf8_lossy(*decoded) : std::string();
}

/// Writes one line to standard output at once, so the client library sees it without delay.
inline void print_stdout_line(const Json& message) { (void)write_all(STDOUT_FILENO, to_line(message) + "\n", false); }

inline void print_stderr_line(const std::string& text) { (void)write_all(STDERR_FILENO, text + "\n", false); }

/// Sends requests with ids "req_1", "req_2", ... over the shim's life.
class RequestSender {
 public:
  explicit RequestSender(SocketConnection& connection) : connection_(connection) {}

  /// Sends one request and gives its id.
  std::expected<std::string, std::string> send(const char* method, Json params) {
    std::string id = "req_" + std::to_string(next_id_++);
    Json request = Json::object();
    request["v"] = 1;
    request["kind"] = "request";
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    if (auto written = connection_.write_line(to_line(request)); !written) return std::unexpected(written.error());
    return id;
  }

 private:
  SocketConnection& connection_;
  std::uint64_t next_id_ = 1;
};

/// Reads socket lines until the response to `id`, skipping everything else (events, other
/// responses, unreadable lines). Gives the response's result or its error message.
inline std::expected<Json, std::string> await_response(LineReader& socket_reader, const std::string& id) {
  std::string line, error;
  for (;;) {
    switch (socket_reader.read_line(line, error)) {
      case ReadStatus::end: return std::unexpected(std::string("socket closed"));
      case ReadStatus::failed: return std::unexpected("socket read failed: " + error);
      case ReadStatus::too_long: return std::unexpected(std::string("socket line too long"));
      case ReadStatus::line: break;
    }
    Json message = parse_line(line);
    if (!message.is_object() || text_member(message, "kind") != "response") continue;
    auto found_id = message.find("id");
    if (found_id == message.end() || !found_id->is_string() || found_id->get<std::string>() != id) continue;
    auto ok = message.find("ok");
    if (ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = message.find("result");
      return result == message.end() ? Json() : *result;
    }
    std::string reason = "unknown error";
    auto error_object = message.find("error");
    if (error_object != message.end() && error_object->is_object()) {
      auto text = error_object->find("message");
      if (text != error_object->end() && text->is_string()) reason = text->get<std::string>();
    }
    return std::unexpected(reason);
  }
}

inline std::expected<void, std::string> handshake(RequestSender& sender, LineReader& socket_reader) {
  Json params = Json::object();
  params["client_name"] = "vistrel-shim";
  params["client_version"] = std::string(shim_version);
  params["protocol_min"] = 1;
  params["protocol_max"] = 1;
  auto id = sender.send("hello", std::move(params));
  if (!id) return std::unexpected(id.error());
  auto response = await_response(socket_reader, *id);
  if (!response) return std::unexpected(response.error());
  return {};
}

/// The first "ready": it only invites the client library to send its page source.
inline void print_synthetic_ready() {
  Json ready = Json::object();
  ready["type"] = "ready";
  ready["screen"] = Json::object();
  ready["screens"] = Json::array();
  ready["appearance"] = Json::object();
  ready["cursor"] = Json{{"x", 0}, {"y", 0}};
  ready["cursorTip"] = nullptr;
  print_stdout_line(ready);
}

/// Reads standard input up to the first "html" or "url" command and gives the window source.
inline std::expected<Json, std::string> read_source(LineReader& stdin_reader) {
  std::string line, error;
  for (;;) {
    switch (stdin_reader.read_line(line, error)) {
      case ReadStatus::end: return std::unexpected(std::string("stdin closed before source was received"));
      case ReadStatus::failed: return std::unexpected("stdin read failed: " + error);
      case ReadStatus::too_long: return std::unexpected(std::string("stdin line too long"));
      case ReadStatus::line: break;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json command = parse_line(line);
    if (command.is_discarded()) return std::unexpected("invalid JSON on stdin: " + line.substr(0, 200));
    std::string type = text_member(command, "type");
    if (type == "html") return Json{{"kind", "html"}, {"html", decode_page(command)}};
    if (type == "url") return Json{{"kind", "url"}, {"url", text_member(command, "url")}};
  }
}

inline std::expected<std::string, std::string> open_window(RequestSender& sender, LineReader& socket_reader,
                                                           Json source, Json options) {
  Json params = Json::object();
  params["source"] = std::move(source);
  params["options"] = std::move(options);
  auto id = sender.send("open", std::move(params));
  if (!id) return std::unexpected(id.error());
  auto result = await_response(socket_reader, *id);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return std::unexpected(std::string("missing window_id in open response"));
  auto window_id = result->find("window_id");
  if (window_id == result->end() || !window_id->is_string()) {
    return std::unexpected(std::string("missing window_id in open response"));
  }
  return window_id->get<std::string>();
}

/// The "patch" of an "update" request for one stdin command; nothing when the command sends
/// no update.
inline Json patch_for(const std::string& type, const Json& command) {
  if (type == "html") return Json{{"html", decode_page(command)}};
  if (type == "url") return Json{{"url", text_member(command, "url")}};
  if (type == "eval") return Json{{"js", text_member(command, "js")}};
  if (type == "show") {
    Json show = Json::object();
    if (command.contains("title")) show["title"] = command["title"];
    return Json{{"show", show}};
  }
  if (type == "follow-cursor") {
    Json follow = Json::object();
    auto enabled = command.find("enabled");
    follow["enabled"] = enabled != command.end() && enabled->is_boolean() ? enabled->get<bool>() : true;
    auto anchor = command.find("anchor");
    follow["anchor"] = anchor != command.end() ? *anchor : Json();
    auto mode = command.find("mode");
    follow["mode"] = mode != command.end() ? *mode : Json();
    return Json{{"follow_cursor", follow}};
  }
  return Json();
}

/// Forwards standard input commands to the service until "close", end of input or a failed
/// socket write. Responses to these requests are never awaited.
inline void run_input_loop(RequestSender& sender, LineReader& stdin_reader, const std::string& window_id) {
  std::string line, error;
  for (;;) {
    ReadStatus status = stdin_reader.read_line(line, error);
    if (status != ReadStatus::line) break;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json command = parse_line(line);
    if (!command.is_object()) continue;
    std::string type = text_member(command, "type");
    if (type == "close") {
      (void)sender.send("close", Json{{"window_id", window_id}});
      return;
    }
    if (type == "file") {
      print_stderr_line("[vistrel-shim] file transport not supported over socket");
      continue;
    }
    Json patch = patch_for(type, command);
    if (patch.is_null()) continue;
    if (!sender.send("update", Json{{"window_id", window_id}, {"patch", std::move(patch)}})) return;
  }
  if (auto sent = sender.send("close", Json{{"window_id", window_id}}); !sent) {
    print_stderr_line("[vistrel-shim] failed to send close on stdin EOF: " + sent.error());
  }
}

inline Json member_or(const Json& data, const char* name, Json fallback) {
  if (!data.is_object()) return fallback;
  auto found = data.find(name);
  return found == data.end() ? fallback : *found;
}

/// Copies the service's window events to standard output until the window closes or the
/// socket ends.
inline void run_event_loop(LineReader& socket_reader) {
  std::string line, error;
  while (socket_reader.read_line(line, error) == ReadStatus::line) {
    Json message = parse_line(line);
    if (message.is_discarded()) return;
    if (text_member(message, "kind") != "event") continue;
    std::string event = text_member(message, "event");
    Json data = member_or(message, "data", Json());
    if (event == "window.ready") {
      Json ready = Json::object();
      ready["type"] = "ready";
      ready["screen"] = member_or(data, "screen", Json::object());
      ready["screens"] = member_or(data, "screens", Json::array());
      ready["appearance"] = member_or(data, "appearance", Json::object());
      ready["cursor"] = member_or(data, "cursor", Json{{"x", 0}, {"y", 0}});
      ready["cursorTip"] = member_or(data, "cursor_tip", Json());
      print_stdout_line(ready);
    } else if (event == "window.message") {
      print_stdout_line(Json{{"type", "message"}, {"data", data}});
    } else if (event == "window.closed") {
      print_stdout_line(Json{{"type", "closed"}});
      return;
    }
  }
}

/// Runs the shim against the service at `socket_path`. Returns only on a failure before the
/// window is open; once the event loop ends the process exits with status 0 at once, while
/// the input thread may still be blocked on standard input.
inline std::string run_bridge(const std::string& socket_path, Json window_options) {
  auto connection = SocketConnection::connect(socket_path);
  if (!connection) return connection.error();
  RequestSender sender(*connection);
  LineReader socket_reader(connection->fd());
  LineReader stdin_reader(STDIN_FILENO);

  if (auto greeted = handshake(sender, socket_reader); !greeted) return greeted.error();
  print_synthetic_ready();
  auto source = read_source(stdin_reader);
  if (!source) return source.error();
  auto window_id = open_window(sender, socket_reader, std::move(*source), std::move(window_options));
  if (!window_id) return window_id.error();

  std::thread([&sender, &stdin_reader, id = *window_id] { run_input_loop(sender, stdin_reader, id); }).detach();
  run_event_loop(socket_reader);
  std::_Exit(0);
}

}  // namespace vistrel_shim
