#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "process/child_process.h"
#include "support/test_support.h"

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

TEST(Sha256, AgreesWithSha256sumAroundTheBlockAndPaddingBoundaries) {
  test_support::TempDir temp;
  // Sizes where the padding just fits into the last block, just does not, fills a block
  // exactly, and a size spanning many blocks with a ragged end.
  for (std::size_t size : {0UL, 1UL, 55UL, 56UL, 64UL, (1UL << 20) + 3}) {
    std::string content(size, '\0');
    std::uint32_t state = 2463534242U;
    for (char& byte : content) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<char>(state & 0xFFU);
    }
    std::filesystem::path file = temp / fmt::format("content-{}", size);
    test_support::write_text(file, content);
    auto expected = run_captured({"sha256sum", file.string()});
    ASSERT_TRUE(expected.has_value() && expected->status.success()) << size;
    std::string expected_hex = expected->stdout_text.substr(0, 64);

    EXPECT_EQ(sha256_hex(content), expected_hex) << size;
    // Pieces that straddle block boundaries at odd offsets give the same digest.
    Sha256Stream stream;
    for (std::size_t offset = 0; offset < size; offset += 1000)
      stream.update(std::string_view(content).substr(offset, 1000));
    EXPECT_EQ(stream.finish_hex(), expected_hex) << size;
  }
}

}  // namespace
}  // namespace kiv
