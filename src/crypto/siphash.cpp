/*
 * Computes a keyed 64-bit hash, with the numbers of rounds chosen by the caller. The key seeds
 * four state words, the data is mixed in eight bytes at a time, and the final rounds fold the
 * state into one number.
 */
#include "crypto/siphash.h"

namespace kiv {

namespace {

// `bits` must lie between 1 and 63, because 0 would shift right by the full 64 bits, which is
// undefined.
std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

/// Up to eight bytes read as a little-endian number.
std::uint64_t load_little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  // Assembling by shifts gives the same number on any host byte order. Missing bytes count as
  // zero: "ab" gives 0x6261.
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

}  // namespace

// Written out here: the container name needs SipHash-1-3, and Nettle offers only SipHash-2-4.
std::uint64_t siphash(const std::array<std::uint8_t, 16>& key, int compression_rounds, int finalization_rounds,
                      std::string_view data) {
  const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  const std::uint64_t k0 = load_little_endian(key_bytes.substr(0, 8));
  const std::uint64_t k1 = load_little_endian(key_bytes.substr(8));
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      v0 += v1;
      v1 = rotate_left(v1, 13);
      v1 ^= v0;
      v0 = rotate_left(v0, 32);
      v2 += v3;
      v3 = rotate_left(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = rotate_left(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = rotate_left(v1, 17);
      v1 ^= v2;
      v2 = rotate_left(v2, 32);
    }
  };
  // Twenty bytes give 16 here and leave four for the last word. At most seven can remain, so its
  // top byte is free for the length; with none left, that word still goes in, holding only the
  // length.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t word = load_little_endian(data.substr(at, 8));
    v3 ^= word;
    rounds(compression_rounds);
    v0 ^= word;
  }
  // The last word: the remaining bytes, and the length's low byte on top.
  std::uint64_t last = load_little_endian(data.substr(whole)) |
                       (static_cast<std::uint64_t>(data.size() & 0xFF) << 56);
  v3 ^= last;
  rounds(compression_rounds);
  v0 ^= last;
  // Marks the switch from absorbing data to finalization.
  v2 ^= 0xFF;
  rounds(finalization_rounds);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13_zero_key(std::string_view data) { return siphash({}, 1, 3, data); }

}  // namespace kiv
