// Lines from the host-UI socket: interpreting one must never crash, whatever it holds; and a
// request built from any text stays one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridges/host_ui/host_ui_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = kiv::read_host_ui_line(text, "kiv_dialog_prompt");
  (void)reply;
  std::string request = kiv::host_ui_request_line(text, text, kiv::json::Value(std::string(text)));
  if (request.find('\n') != request.size() - 1) std::abort();
  return 0;
}
