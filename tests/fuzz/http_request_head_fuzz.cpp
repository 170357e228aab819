// Request heads come from whatever connects to a relay listener: parsing must never crash,
// and what it keeps is a method and a target without white space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/webview_relay/relay_http.h"
#include "bridges/webview_relay/relay_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto head = kiv::parse_request_head(text);
  if (head) {
    if (head->method.empty() || head->target.empty()) std::abort();
    if (head->method.find(' ') != std::string::npos || head->target.find('\r') != std::string::npos) std::abort();
    kiv::RelayHttpRequest request{{"/", 80}, head->method, head->target, head->headers, std::string(text)};
    std::string line = kiv::relay_http_request_line(request);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  }
  return 0;
}
