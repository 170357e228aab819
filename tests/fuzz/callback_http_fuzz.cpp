// The login callback's request comes from whatever connects to the loopback port, and its
// answer from the sandbox: parsing must never fail hard, and the answer written to the browser
// must never carry a line the sandbox smuggled into a header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridges/auth_proxy/callback_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = kiv::parse_callback_request_head(text);
  if (!request) return 0;
  std::uint16_t status = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 200;
  std::string response = kiv::format_callback_http_response(status, request->headers, request->path);
  std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  std::string_view head(response.data(), head_end + 2);
  // Every line of the head ends in CR LF and holds no other CR, LF or NUL.
  std::size_t lines = 0;
  for (std::size_t start = 0; start < head.size();) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) std::abort();
    std::string_view line = head.substr(start, end - start);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
    if (lines > 0) {
      std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || !kiv::is_http_token(line.substr(0, colon))) std::abort();
    }
    ++lines;
    start = end + 2;
  }
  if (response.size() - head_end - 4 != request->path.size()) std::abort();
  return 0;
}
