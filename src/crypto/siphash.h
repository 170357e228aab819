#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kiv {

/// SipHash with `compression_rounds` and `finalization_rounds` (2 and 4 for SipHash-2-4) under
/// the 16-byte `key`; the 64-bit result as the algorithm defines it (its 8 output bytes read
/// little-endian).
std::uint64_t siphash(const std::array<std::uint8_t, 16>& key, int compression_rounds, int finalization_rounds,
                      std::string_view data);

/// SipHash-1-3 of `data` under the all-zero key.
std::uint64_t siphash13_zero_key(std::string_view data);

}  // namespace kiv
