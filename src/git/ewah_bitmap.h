#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "git/index_bytes.h"
#include "util/error.h"

namespace kiv {

/// Where a bitmap in git's EWAH form (as a split index's "link" extension stores them) lies
/// in a file: its 64-bit words, big-endian.
struct EwahBitmap {
  std::uint64_t words_at = 0;
  std::uint32_t word_count = 0;
  /// What the stored form takes: bit count, word count, the words and the last marker's place.
  std::uint64_t stored_bytes = 0;
};

/// The bitmap stored at `at` in `bytes` within the `size` bytes available there, read as
/// git's ewah_read_mmap reads it; fails as it does on a form cut short.
Result<EwahBitmap> read_ewah_bitmap(IndexBytes& bytes, std::uint64_t at, std::uint64_t size);

/// The positions of a bitmap's set bits, in git's ewah_each_bit order (ascending), read from
/// the file a few words at a time.
class EwahPositions {
 public:
  /// `bytes` must outlive this.
  EwahPositions(IndexBytes& bytes, EwahBitmap bitmap) : bytes_(bytes), bitmap_(bitmap) {}

  /// The next set bit's position; nothing once every word was read. Fails where git would
  /// read literal words past the bitmap's end (its answer is then whatever its memory holds)
  /// and where a position would pass what 64 bits count.
  Result<std::optional<std::uint64_t>> next();

 private:
  Result<std::uint64_t> word(std::uint64_t index);

  IndexBytes& bytes_;
  EwahBitmap bitmap_;
  std::uint64_t next_word_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t ones_left_ = 0;
  std::uint64_t literals_left_ = 0;
  std::uint64_t literal_ = 0;
  int literal_bits_left_ = 0;
  static constexpr std::size_t BUFFER_WORDS = 512;
  std::array<char, BUFFER_WORDS * 8> buffer_{};
  std::uint64_t buffer_first_ = 0;
  std::uint64_t buffer_words_ = 0;
};

}  // namespace kiv
