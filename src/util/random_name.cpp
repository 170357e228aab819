#include "util/random_name.h"

#include <sys/random.h>

#include <string_view>

namespace kiv {

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string result;
  while (result.size() < length) {
    unsigned char bytes[32];
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got && result.size() < length; ++i) {
      // 248 = 4 * 62: drop the bytes that would bias the pick.
      if (bytes[i] < 248) result += alphabet[bytes[i] % alphabet.size()];
    }
  }
  return result;
}

}  // namespace kiv
