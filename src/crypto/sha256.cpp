#include "crypto/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace kiv {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // With the default provider a one-shot SHA-256 fails only when memory is exhausted; there
  // is no sensible digest to return then.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::fputs("kiv: SHA-256 digest failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t byte : sha256(data)) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace kiv
