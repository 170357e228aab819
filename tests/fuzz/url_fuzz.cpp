// The URL parser decides which URLs are opened on the host: it must take any text without
// crashing, and what it accepts must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = kiv::parse_url(text);
  if (url) {
    auto again = kiv::parse_url(url->href());
    if (!again || again->href() != url->href()) std::abort();
  }
  return 0;
}
