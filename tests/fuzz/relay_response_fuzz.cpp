// The shim's answer comes from the sandbox: reading it must never crash, and the response the
// host writes from it must hold no header line the sandbox could inject.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridges/webview_relay/relay_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = kiv::read_relay_response(text);
  if (!reply || !reply->ok) return 0;
  std::string response = kiv::render_relay_response(*reply);
  std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  std::string_view head = std::string_view(response).substr(0, head_end + 2);
  // Every line of the head is "Name: value\r\n" with a token name, after the status line.
  std::size_t line_start = head.find("\r\n") + 2;
  while (line_start < head.size()) {
    std::size_t line_end = head.find("\r\n", line_start);
    std::string_view line = head.substr(line_start, line_end - line_start);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) std::abort();
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || !kiv::is_http_token(line.substr(0, colon))) std::abort();
    line_start = line_end + 2;
  }
  return 0;
}
