/*
 * Draws randomness from the kernel: names keep asking until they are full, while a single number
 * falls back to the clock after one failed try.
 */
#include "util/random_name.h"

#include <sys/random.h>

#include <chrono>
#include <string_view>

namespace kiv {

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string result;
  while (result.size() < length) {
    unsigned char bytes[32];
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    // An interrupted or failed call is tried again, without limit.
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got && result.size() < length; ++i) {
      // 248 = 4 * 62: drop the bytes that would bias the pick.
      if (bytes[i] < 248) result += alphabet[bytes[i] % alphabet.size()];
    }
  }
  return result;
}

std::uint64_t random_number() {
  std::uint64_t value = 0;
  // A short read counts as failure too, and the clock replaces its partial bytes.
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return value;
}

}  // namespace kiv
