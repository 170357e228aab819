#include "crypto/siphash.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kiv {

namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

[[noreturn]] void siphash_failed() {
  // SIPHASH is part of OpenSSL's default provider; without it the hashes this program derives
  // names from would silently differ, so stopping is the only honest outcome.
  std::fputs("kiv: SipHash is not available from OpenSSL\n", stderr);
  std::abort();
}

}  // namespace

std::uint64_t siphash(const std::array<std::uint8_t, 16>& key, int compression_rounds, int finalization_rounds,
                      std::string_view data) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) siphash_failed();
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(mac.get()));
  if (!context) siphash_failed();

  unsigned int output_size = 8;
  unsigned int c_rounds = static_cast<unsigned int>(compression_rounds);
  unsigned int d_rounds = static_cast<unsigned int>(finalization_rounds);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &output_size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> out{};
  std::size_t out_length = 0;
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &out_length, out.size()) != 1 || out_length != out.size()) {
    siphash_failed();
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < out.size(); ++i) value |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return value;
}

std::uint64_t siphash13_zero_key(std::string_view data) { return siphash({}, 1, 3, data); }

}  // namespace kiv
