/*
 * Locates a compressed bitmap inside index bytes, then walks its set bits one at a time.
 * read_ewah_bitmap reads just the header and checks that the stored form fits; EwahPositions works
 * from the place and word count it returns. Each call of next resumes where the last one stopped
 * in a marker's run or literal words, and word supplies those words from a buffer it refills.
 */
#include "git/ewah_bitmap.h"

#include <algorithm>
#include <limits>

namespace kiv {

namespace {

constexpr std::uint64_t BITS_IN_WORD = 64;
/// A marker word: bit 0 is the run's bit, the next 32 bits the run's length in words, the
/// top 31 bits how many literal words follow.
constexpr std::uint64_t RUN_LENGTH_MASK = 0xffffffff;
constexpr int LITERAL_COUNT_SHIFT = 33;

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes
// above it. Bytes 00 00 01 02 give 258.
std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint64_t big_endian_64(const char* bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

Result<EwahBitmap> read_ewah_bitmap(IndexBytes& bytes, std::uint64_t at, std::uint64_t size) {
  if (size < 8) return fail("it ends before its bit count and word count");
  auto counts = bytes.view(at, 8);
  if (!counts) return std::unexpected(counts.error());
  EwahBitmap bitmap;
  bitmap.word_count = big_endian_32(*counts, 4);
  bitmap.words_at = at + 8;
  const std::uint64_t words_bytes = std::uint64_t{bitmap.word_count} * 8;
  // Each check comes before the subtraction that relies on it, so the unsigned differences cannot
  // wrap. With 3 words, words_bytes is 24 and size must be at least 8 + 24 + 4 = 36.
  if (size - 8 < words_bytes) return fail("it ends inside its words");
  if (size - 8 - words_bytes < 4) return fail("it ends before its last marker's place");
  bitmap.stored_bytes = 8 + words_bytes + 4;
  return bitmap;
}

// The index must be below word_count, which next checks first, or the count to copy would wrap.
// buffer_words_ starts at 0, so the first call fills the buffer.
Result<std::uint64_t> EwahPositions::word(std::uint64_t index) {
  if (index < buffer_first_ || index >= buffer_first_ + buffer_words_) {
    const std::uint64_t count = std::min<std::uint64_t>(BUFFER_WORDS, bitmap_.word_count - index);
    if (auto copied = bytes_.copy(bitmap_.words_at + index * 8, static_cast<std::size_t>(count * 8), buffer_.data());
        !copied) {
      return std::unexpected(copied.error());
    }
    buffer_first_ = index;
    buffer_words_ = count;
  }
  return big_endian_64(buffer_.data() + (index - buffer_first_) * 8);
}

// If the first marker gives a set run of 2 words and 1 literal, and that literal is 5, the calls
// return 0 to 127, then 128 and 130; the 61 clear bits left move position_ to 192.
Result<std::optional<std::uint64_t>> EwahPositions::next() {
  constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    if (ones_left_ > 0) {
      --ones_left_;
      if (position_ == LAST) return fail("a bitmap of the git index counts past 64 bits");
      return position_++;
    }
    while (literal_bits_left_ > 0) {
      if (literal_ == 0) {
        // The rest of the word is clear.
        if (LAST - position_ < static_cast<std::uint64_t>(literal_bits_left_)) {
          return fail("a bitmap of the git index counts past 64 bits");
        }
        position_ += static_cast<std::uint64_t>(literal_bits_left_);
        literal_bits_left_ = 0;
        break;
      }
      const bool set = (literal_ & 1) != 0;
      literal_ >>= 1;
      --literal_bits_left_;
      if (position_ == LAST) return fail("a bitmap of the git index counts past 64 bits");
      const std::uint64_t at = position_++;
      if (set) return at;
    }
    if (literals_left_ > 0) {
      if (next_word_ >= bitmap_.word_count) return fail("a bitmap of the git index has fewer words than it says");
      auto literal = word(next_word_++);
      if (!literal) return std::unexpected(literal.error());
      literal_ = *literal;
      literal_bits_left_ = static_cast<int>(BITS_IN_WORD);
      --literals_left_;
      continue;
    }
    // Running out of words is a normal end only here, where a marker would come next.
    if (next_word_ >= bitmap_.word_count) return std::nullopt;
    auto marker = word(next_word_++);
    if (!marker) return std::unexpected(marker.error());
    const std::uint64_t run_words = (*marker >> 1) & RUN_LENGTH_MASK;
    const std::uint64_t run_bits = run_words * BITS_IN_WORD;
    if ((*marker & 1) != 0) {
      ones_left_ = run_bits;
    } else {
      if (LAST - position_ < run_bits) return fail("a bitmap of the git index counts past 64 bits");
      position_ += run_bits;
    }
    literals_left_ = *marker >> LITERAL_COUNT_SHIFT;
  }
}

}  // namespace kiv
