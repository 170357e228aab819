// The index reader takes files the sandbox writes (the index and the shared index a split
// index names): any bytes must end in gitlinks or a failure, never in a crash, an overread or
// a hang. The input is a 4-byte big-endian length, that many bytes of index, and the shared
// index (offered under whatever name the index asks for); shorter input is an index alone.
#include <cstdint>
#include <string_view>

#include "git/index_gitlinks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view index = input;
  std::string_view shared;
  if (input.size() >= 4) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(input[i]);
    if (length <= input.size() - 4) {
      index = input.substr(4, length);
      shared = input.substr(4 + length);
    }
  }
  (void)kiv::parse_index_gitlinks(index, [&](std::string_view) -> kiv::Result<std::string_view> { return shared; });
  return 0;
}
