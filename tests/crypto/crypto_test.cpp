/*
 * Checks the SHA-256, SipHash and Base64 code against known answers and edge cases. SipHash is
 * also compared with a second implementation written out here, which is itself checked against a
 * known answer. The Base64 tests run from encoding and strict refusal to decoding inside the
 * caller's buffer, whose results must agree with the ordinary decoder.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "crypto/siphash.h"

namespace kiv {
namespace {

TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 bytes the text leaves no room in its 64-byte block for the padding marker and the
  // eight-byte length, so the padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The explicit length keeps the NUL byte; built from the literal alone, the string would be
  // empty.
  EXPECT_EQ(sha256(std::string("\0", 1))[0], 0x6e);
}

// A direct transcription of the SipHash reference algorithm, to check the implementation against.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Here c is the number of rounds per eight-byte block and d the number of closing rounds, so 2, 4
// gives SipHash-2-4 and 1, 3 gives SipHash-1-3.
std::uint64_t reference_siphash(const std::array<std::uint8_t, 16>& key, int c, int d, const std::string& data) {
  // Assembles the bytes in little-endian order by shifting, so the result doesn't depend on the
  // machine's byte order or on alignment.
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  };
  std::uint64_t k0 = load(key.data()), k1 = load(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  // The order of the steps matters, since later ones read words that earlier ones changed. The
  // rotation counts stay between 13 and 32; a count of 0 would make rotl shift by 64, which is
  // undefined.
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  std::string padded = data;
  // Rounding up past the data leaves at least one spare byte for the length: 15 bytes become 16
  // with a last byte of 15, while 64 become 72, adding a block that holds just the length. Empty
  // input still gives one block.
  padded.resize((data.size() / 8 + 1) * 8, '\0');
  padded.back() = static_cast<char>(data.size() & 0xFF);
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    std::uint64_t m = load(reinterpret_cast<const std::uint8_t*>(padded.data() + i));
    // The block goes into v3 before the rounds and into v0 after them; both are part of the
    // algorithm.
    v3 ^= m;
    for (int r = 0; r < c; ++r) round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  std::array<std::uint8_t, 16> key{};
  // The vectors use the key bytes 0 to 15 and, as message, a leading run of the bytes 0, 1, 2 and
  // so on.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(key, 2, 4, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(key, 2, 4, fifteen), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(reference_siphash(key, 2, 4, fifteen), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeWithZeroKeyAgreesWithTheReference) {
  // The lengths 0, 1, 13, 64 and 18 cover an empty input, partial final blocks and an exact
  // multiple of eight. The 0xff byte would expose sign extension of char when blocks are loaded.
  for (std::string data : {std::string(), std::string("a"), std::string("kiv-container"), std::string(64, 'x'),
                           std::string("/home/dev/project\xff", 18)}) {
    EXPECT_EQ(siphash13_zero_key(data), reference_siphash({}, 1, 3, data)) << data;
  }
  // Guards against the 1-3 helper really running the 2-4 variant.
  EXPECT_NE(siphash13_zero_key("a"), siphash({}, 2, 4, "a"));
}

TEST(Base64, EncodesTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                    {"f", "Zg=="},
                                                                    {"fo", "Zm8="},
                                                                    {"foo", "Zm9v"},
                                                                    {"foob", "Zm9vYg=="},
                                                                    {"fooba", "Zm9vYmE="},
                                                                    {"foobar", "Zm9vYmFy"},
                                                                    {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64, DecoderRefusesEverythingButCanonicalText) {
  // "Zh==" would decode to the same "f" as "Zg==", but its last character carries a nonzero bit
  // that the output drops. "Zm9=" fails likewise beside "Zm8=". Refusing these leaves one accepted
  // spelling per byte string.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm 9v", "Zm9v\n",
                               "Zm-v", "Zm_v", "Zm=v", "=m9v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, DecodesInPlaceOverItsOwnText) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> decoded;  // nothing: refused
  };
  // The bad character near the end sits behind 396 characters, or 99 good groups, so a decoder
  // that has already written output must still report failure.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"two padding characters", "Zg==", "f"},
      {"one padding character", "Zm8=", "fo"},
      {"no padding", "Zm9v", "foo"},
      {"several groups and padding", "Zm9vYmE=", "fooba"},
      {"the alphabet's last characters", "//4A+/8=", std::string("\xff\xfe\x00\xfb\xff", 5)},
      {"a long text", base64_encode(std::string(3000, 'L') + "xy"), std::string(3000, 'L') + "xy"},
      {"length not a multiple of four", "Zm9vY", std::nullopt},
      {"padding too short", "Zg=", std::nullopt},
      {"three padding characters", "Zg===", std::nullopt},
      {"padding in the middle", "Zg==Zg==", std::nullopt},
      {"padding only", "====", std::nullopt},
      {"stray bits before two padding characters", "Zh==", std::nullopt},
      {"stray bits before one padding character", "Zm9=", std::nullopt},
      {"URL-safe alphabet", "Zm-v", std::nullopt},
      {"white space", "Zm 9v", std::nullopt},
      {"line break at the end", "Zm9v\n", std::nullopt},
      {"a bad character in the last of many groups", base64_encode(std::string(300, 'a')).substr(0, 396) + "Zm9*",
       std::nullopt},
      {"NUL", std::string("Zm9\0", 4), std::nullopt},
      {"not ASCII", "Zm9\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding overwrites its input, so it works on a copy and leaves c.text for the comparisons
    // below.
    std::string buffer = c.text;
    std::optional<std::size_t> size = base64_decode_in_place(buffer);
    EXPECT_EQ(base64_decode(c.text), c.decoded);
    // ASSERT ends the whole test here, because the code below dereferences both optionals.
    ASSERT_EQ(size.has_value(), c.decoded.has_value());
    if (!size) continue;
    // The result is just the first *size bytes; the string is not shortened, so a caller must cut
    // it using the returned size.
    EXPECT_EQ(buffer.substr(0, *size), *c.decoded);
    EXPECT_EQ(buffer.size(), c.text.size());  // the text's own room, nothing more
  }
}

}  // namespace
}  // namespace kiv
