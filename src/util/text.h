#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Where the first ill-formed UTF-8 sequence of `text` begins; nothing when it is well-formed.
std::optional<std::size_t> first_invalid_utf8_offset(std::string_view text);

/// `text` with invalid UTF-8 sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

/// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

/// The pieces of `text` between runs of Unicode White_Space characters, without empty pieces.
/// Bytes that are not UTF-8 count as part of a piece.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

/// Whether `text` is empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

/// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii_whitespace(std::string_view text);

/// `text` with ASCII letters lowered; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);

/// Splits `text` into lines ending at "\n" or "\r\n"; a final line without a terminator counts,
/// an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text);

/// The fields of `text`, each ended by a NUL byte, and what follows the last one: empty for a
/// text that ends whole, else a field cut short.
struct NulEndedFields {
  std::vector<std::string_view> fields;
  std::string_view cut;
};
NulEndedFields nul_ended_fields(std::string_view text);

/// `text` on one line: each line break ("\n" or "\r\n") together with the blanks and tabs
/// that indent the next line becomes one blank.
std::string fold_line_breaks(std::string_view text);

/// Parses an unsigned decimal number: digits only with an optional leading '+', no blanks,
/// at most `max`.
bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& value);

/// `items` as a sentence lists them: "", "a", "a and b", "a, b and c".
std::string listed_in_words(const std::vector<std::string>& items);

}  // namespace kiv
