/*
 * Builds stored EWAH bitmaps word by word and checks which bit positions kiv reads from them, and
 * which errors damaged ones give. A case goes from marker words through stored_bitmap to bytes,
 * then through read_ewah_bitmap and EwahPositions back to a list of positions.
 */
#include "git/ewah_bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/index_bytes.h"

namespace kiv {
namespace {

/// A marker word: a run of `run_words` words of `run_bit`, then `literals` literal words.
std::uint64_t marker(bool run_bit, std::uint64_t run_words, std::uint64_t literals) {
  // Bit 0 is the run's bit, the next 32 bits its length, and the bits from 33 up the literal
  // count: marker(true, 1, 1) is 0x200000003.
  return (run_bit ? 1u : 0u) | (run_words << 1) | (literals << 33);
}

/// The stored form of a bitmap of `words`.
std::string stored_bitmap(const std::vector<std::uint64_t>& words) {
  std::string out;
  auto put = [&](std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  };
  // Big-endian throughout: bit count, word count, the words, then the last marker's place, left 0
  // even when a second marker follows.
  put(words.size() * 64, 4);
  put(words.size(), 4);
  for (std::uint64_t word : words) put(word, 8);
  put(0, 4);
  return out;
}

Result<std::vector<std::uint64_t>> positions_of(const std::string& stored) {
  MemoryIndexBytes bytes(stored);
  auto bitmap = read_ewah_bitmap(bytes, 0, stored.size());
  if (!bitmap) return std::unexpected(bitmap.error());
  // Trailing bytes left unread would shift whatever follows a bitmap, so the size taken must match
  // exactly.
  if (bitmap->stored_bytes != stored.size()) return fail("took {} of {} bytes", bitmap->stored_bytes, stored.size());
  EwahPositions positions(bytes, *bitmap);
  std::vector<std::uint64_t> found;
  for (;;) {
    auto next = positions.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return found;
    found.push_back(**next);
  }
}

TEST(EwahBitmap, GivesTheSetBitsInGitsOrder) {
  struct BitmapCase {
    const char* description;
    std::vector<std::uint64_t> words;
    std::vector<std::uint64_t> positions;
  };
  std::vector<std::uint64_t> first_word;
  for (std::uint64_t bit = 0; bit < 64; ++bit) first_word.push_back(bit);
  std::vector<std::uint64_t> ones_then_literal = first_word;
  ones_then_literal.insert(ones_then_literal.end(), {64, 66});
  // In the fourth case two clear words skip 0 to 127, the zero literal covers 128 to 191, and bit
  // 63 of the last gives 192 + 63 = 255.
  const std::vector<BitmapCase> cases = {
      {"empty", {}, {}},
      {"a run of clear words", {marker(false, 3, 0)}, {}},
      {"a run of set words, then a literal word", {marker(true, 1, 1), 0b101}, ones_then_literal},
      {"clear words skipped, then literal words", {marker(false, 2, 2), 0, std::uint64_t{1} << 63}, {255}},
      {"two markers", {marker(false, 0, 1), 0b10, marker(false, 1, 1), 1}, {1, 128}},
  };
  for (const BitmapCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    auto positions = positions_of(stored_bitmap(test_case.words));
    ASSERT_TRUE(positions) << positions.error().display();
    EXPECT_EQ(*positions, test_case.positions);
  }
}

TEST(EwahBitmap, RefusesWhatGitWouldReadPastTheEndFor) {
  // The marker promises two literals and one word follows.
  EXPECT_EQ(positions_of(stored_bitmap({marker(false, 0, 2), 1})).error().display(),
            "a bitmap of the git index has fewer words than it says");
  const std::string stored = stored_bitmap({marker(false, 0, 1), 1});
  MemoryIndexBytes bytes(stored);
  // The whole is 4 + 4 + 16 + 4 = 28 bytes; 27 cuts the last field, 12 the first word, 4 the word
  // count.
  EXPECT_EQ(read_ewah_bitmap(bytes, 0, stored.size() - 1).error().display(), "it ends before its last marker's place");
  EXPECT_EQ(read_ewah_bitmap(bytes, 0, 12).error().display(), "it ends inside its words");
  EXPECT_EQ(read_ewah_bitmap(bytes, 0, 4).error().display(), "it ends before its bit count and word count");
}

}  // namespace
}  // namespace kiv
