// The positioned JSON reader takes lock files and catalog files; any text must end in a value
// or a positioned error, never in a crash or an unbounded recursion.
#include <cstdint>
#include <string_view>

#include "json/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::json::parse_document(text);
  return 0;
}
