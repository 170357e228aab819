/*
 * Computes SHA-256 with Nettle, either over one text or over pieces fed to a stream, and writes
 * digests as hexadecimal. Both ways share the same conversion, so equal content gives equal text
 * however it was split.
 */
#include "crypto/sha256.h"

#include <nettle/sha2.h>

namespace kiv {

namespace {

const std::uint8_t* bytes_of(std::string_view data) { return reinterpret_cast<const std::uint8_t*>(data.data()); }

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t byte : digest) {
    // The high half of the byte goes first: 0xA7 becomes "a7".
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  sha256_ctx context{};
  sha256_init(&context);
  sha256_update(&context, data.size(), bytes_of(data));
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

struct Sha256Stream::State {
  sha256_ctx context{};
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { sha256_init(&state_->context); }

// These are defaulted here because `unique_ptr` needs the complete `State` to delete it, and the
// header only declares it. A moved-from stream holds no state, so it may only be assigned to or
// destroyed.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view data) { sha256_update(&state_->context, data.size(), bytes_of(data)); }

std::string Sha256Stream::finish_hex() {
  std::array<std::uint8_t, 32> digest{};
  // Nettle starts the context over after writing the digest.
  sha256_digest(&state_->context, digest.size(), digest.data());
  return to_hex(digest);
}

}  // namespace kiv
