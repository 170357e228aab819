// The clipboard socket reads one request line from the sandbox: any text must end in a request
// or an error reply, and a payload is accepted only in its one canonical Base64 form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridges/clipboard/clipboard_protocol.h"
#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = kiv::parse_clipboard_request(text);
  std::string_view payload = text;
  if (request && request->data_b64) payload = *request->data_b64;
  auto decoded = kiv::decode_clipboard_payload(payload, 1 << 20);
  if (decoded && kiv::base64_encode(*decoded) != payload) std::abort();
  if (!request) (void)kiv::clipboard_error_reply(request.error().display());
  return 0;
}
