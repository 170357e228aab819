/*
 * Checks, repairs, trims, splits and parses text held as bytes. The UTF-8 functions step through
 * `decode_one`, which yields a code point with its length or nothing, and each decides for itself
 * what a malformed sequence means: an offset to report, a replacement character, the end of
 * trimming or part of a piece. The remaining functions compare single bytes. Returned views point
 * into the caller's buffer, which must outlive them.
 */
#include "util/text.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace kiv {

namespace {

/// Decodes one UTF-8 sequence at `text[index]`; nothing when it is malformed.
std::optional<std::pair<char32_t, std::size_t>> decode_one(std::string_view text, std::size_t index) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(index);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t(1)};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 to FF cannot start a sequence.
    return std::nullopt;
  }
  if (index + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(index + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // `minimum` catches overlong forms: C0 80 fits the two-byte pattern but decodes to 0, below
  // 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{value, length};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8_offset(text).has_value(); }

std::optional<std::size_t> first_invalid_utf8_offset(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII are skipped eight bytes at a time: the relay checks megabyte lines of
    // Base64 here.
    std::uint64_t word;
    while (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      // A high bit marks a non-ASCII byte somewhere in the word; `i` stays at the word's start,
      // and `decode_one` goes on from there one sequence at a time.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i == text.size()) break;
    auto decoded = decode_one(text, i);
    if (!decoded) return i;
    i += decoded->second;
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto decoded = decode_one(text, i)) {
      result.append(text.substr(i, decoded->second));
      i += decoded->second;
    } else {
      result.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so that a valid sequence right after a bad lead is still found.
      // A cut-off E2 82 therefore becomes two replacement characters.
      ++i;
    }
  }
  return result;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < text.size()) {
    auto decoded = decode_one(text, start);
    if (!decoded || !is_unicode_whitespace(decoded->first)) break;
    start += decoded->second;
  }
  // Trailing: step back over continuation bytes to each sequence's lead.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    auto decoded = decode_one(text, lead);
    // The sequence must end exactly at `end`. In "a", blank, stray 80, the step back lands on the
    // blank, whose one byte falls short of `end`, so nothing is trimmed.
    if (!decoded || lead + decoded->second != end || !is_unicode_whitespace(decoded->first)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_one(text, i);
    std::size_t length = decoded ? decoded->second : 1;
    bool blank = decoded && is_unicode_whitespace(decoded->first);
    // A piece closes at the first blank after it; further blanks find `in_piece` false and add no
    // empty piece.
    if (blank && in_piece) pieces.push_back(text.substr(piece_start, i - piece_start));
    if (!blank && !in_piece) piece_start = i;
    in_piece = !blank;
    i += length;
  }
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::size_t start = text.find_first_not_of(blanks);
  // All blank: `substr` would throw if given `npos` as its start.
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

std::string ascii_lowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = newline == std::string_view::npos ? text : text.substr(0, newline);
    // A '\r' is dropped only in front of a '\n': "a\r\nb\r" gives "a" and "b\r".
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    // After a final '\n' nothing is left and the loop ends, so "a\n" is one line, while "a\n\n" is
    // "a" and an empty one.
    text.remove_prefix(newline + 1);
  }
  return lines;
}

NulEndedFields nul_ended_fields(std::string_view text) {
  NulEndedFields split;
  for (std::size_t end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
    split.fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // For "a", NUL, "bc" the fields hold "a" and `cut` is "bc".
  split.cut = text;
  return split;
}

std::string fold_line_breaks(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    // A '\r' without a '\n' behind it is no line break and is copied as it stands.
    const bool crlf = text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n';
    if (text[index] != '\n' && !crlf) {
      folded += text[index++];
      continue;
    }
    index += crlf ? 2 : 1;
    while (index < text.size() && (text[index] == ' ' || text[index] == '\t')) ++index;
    // One blank for each break: the skip above stops at a further '\n', so an empty line between
    // two others leaves two blanks.
    folded += ' ';
  }
  return folded;
}

bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is gone, so a lone "+" fails as well.
  if (text.empty()) return false;
  unsigned long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Compares before multiplying, so that the product cannot pass the limit first. With `max` 255
    // and `result` 25, digit 5 passes (250 / 10 is 25) and digit 6 fails (249 / 10 is 24).
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  // Written only on success; after a failure the caller's `value` is unchanged.
  value = result;
  return true;
}

std::string listed_in_words(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string text = items.front();
  for (std::size_t at = 1; at < items.size(); ++at) {
    // `at + 1` equals the size only for the last item, which alone gets " and ".
    text += at + 1 == items.size() ? " and " : ", ";
    text += items[at];
  }
  return text;
}

}  // namespace kiv
