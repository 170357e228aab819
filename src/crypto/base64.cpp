#include "crypto/base64.h"

#include <array>
#include <cstdint>

namespace kiv {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> table{};
  for (int& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> decode_table = make_decode_table();

int sextet(char c) { return decode_table[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::string_view data) {
  // Written through a pointer into a buffer sized up front: relayed bodies are megabytes.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* to = out.data();
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *to++ = alphabet[(group >> 18) & 63];
    *to++ = alphabet[(group >> 12) & 63];
    *to++ = alphabet[(group >> 6) & 63];
    *to++ = alphabet[group & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t group = byte(i) << 16;
    if (rest == 2) group |= byte(i + 1) << 8;
    *to++ = alphabet[(group >> 18) & 63];
    *to++ = alphabet[(group >> 12) & 63];
    *to++ = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    *to++ = '=';
  }
  return out;
}

std::optional<std::size_t> base64_decode_in_place(std::span<char> text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  // Group k is read whole before its bytes go to 3k..3k+2, which lie before group k+1.
  char* to = text.data();
  // Every group but the last has no padding: four table look-ups, one check.
  const std::size_t full_end = text.size() - 4;
  for (std::size_t i = 0; i < full_end; i += 4) {
    int a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
    if ((a | b | c | d) < 0) return std::nullopt;  // also refuses "=" anywhere but the final padding
    std::uint32_t group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *to++ = static_cast<char>((group >> 16) & 0xFF);
    *to++ = static_cast<char>((group >> 8) & 0xFF);
    *to++ = static_cast<char>(group & 0xFF);
  }
  std::uint32_t group = 0;
  for (std::size_t j = 0; j < 4 - padding; ++j) {
    int value = sextet(text[full_end + j]);
    if (value < 0) return std::nullopt;
    group = group << 6 | static_cast<std::uint32_t>(value);
  }
  group <<= 6 * padding;
  // Bits that no output byte carries must be zero, so every byte string has exactly one
  // accepted encoding.
  if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
  *to++ = static_cast<char>((group >> 16) & 0xFF);
  if (padding < 2) *to++ = static_cast<char>((group >> 8) & 0xFF);
  if (padding < 1) *to++ = static_cast<char>(group & 0xFF);
  return static_cast<std::size_t>(to - text.data());
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text);
  auto decoded = base64_decode_in_place(out);
  if (!decoded) return std::nullopt;
  out.resize(*decoded);
  return out;
}

}  // namespace kiv
