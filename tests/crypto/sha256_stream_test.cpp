#include <string>

#include <gtest/gtest.h>

#include "crypto/sha256.h"

namespace kiv {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWholeAndTheStreamStartsOver) {
  const std::string whole = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Stream stream;
  stream.update(whole.substr(0, 5));
  stream.update("");
  stream.update(whole.substr(5));
  EXPECT_EQ(stream.finish_hex(), sha256_hex(whole));
  EXPECT_EQ(stream.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kiv
