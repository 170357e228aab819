#include "crypto/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kiv {

namespace {

/// Sets OpenSSL up once for hashing alone. Without this the first digest loads the system's
/// OpenSSL configuration and every error text, which is most of what a digest costs a run.
void prepare_openssl() {
  static const bool prepared =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)prepared;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  prepare_openssl();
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

namespace {

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t byte : digest) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0F]);
  }
  return hex;
}

[[noreturn]] void digest_failed() {
  std::fputs("kiv: SHA-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

struct Sha256Stream::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  prepare_openssl();
  // As with the one-shot digest, only exhausted memory makes these fail.
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) digest_failed();
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) digest_failed();
}

std::string Sha256Stream::finish_hex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) digest_failed();
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) digest_failed();
  return to_hex(digest);
}

}  // namespace kiv
