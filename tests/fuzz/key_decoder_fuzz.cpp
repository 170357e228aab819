// The key decoder reads whatever the terminal sends, pastes included: it must take any bytes
// without crashing, keep its bounds, and decode the same keys however the bytes are split
// between reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/key_decoder.h"

namespace {

std::vector<kiv::terminal::Event> decode(std::string_view first, std::string_view second) {
  kiv::terminal::KeyDecoder decoder;
  std::vector<kiv::terminal::Event> events = decoder.feed(first);
  for (auto& event : decoder.feed(second)) events.push_back(std::move(event));
  for (auto& event : decoder.expire()) events.push_back(std::move(event));
  if (decoder.pending()) std::abort();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = decode(bytes, {});
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto split = decode(bytes.substr(0, cut), bytes.substr(cut));
  if (whole != split) std::abort();
  for (const auto& event : whole) {
    if (const auto* key = std::get_if<kiv::terminal::KeyEvent>(&event)) {
      if (key->character > 0x10FFFF || (key->character >= 0xD800 && key->character <= 0xDFFF)) std::abort();
    }
    if (const auto* paste = std::get_if<kiv::terminal::PasteEvent>(&event)) {
      if (paste->text.size() > kiv::terminal::KeyDecoder::MAX_PASTE_BYTES) std::abort();
    }
  }
  return 0;
}
