// Registration lines come from the sandbox: reading one must never crash, what it accepts has a
// base path that begins with "/" and ends without one, and replies read back as written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/webview_relay/relay_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = kiv::read_register_request(text);
  if (request) {
    std::string base = kiv::normalize_base_path(request->base_path);
    if (base.empty() || base.front() != '/' || (base.size() > 1 && base.back() == '/')) std::abort();
  }
  auto reply = kiv::read_register_response(text);
  if (reply) {
    auto again = kiv::read_register_response(kiv::write_register_response(*reply));
    if (!again || *again != *reply) std::abort();
  }
  return 0;
}
