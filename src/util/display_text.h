#pragma once

// How text from configuration, files, git or the sandbox is shown in messages: never raw, so
// that control characters and invisible code points cannot disguise or rewrite what the user
// reads.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

/// The code point starting at byte `index` of `text` and its length in bytes; a byte that
/// does not start a well-formed sequence comes back as itself with length 1.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t index);

/// `text` in double quotes, with '"', '\\', line breaks, tabs and NUL backslash-escaped, and
/// other characters that cannot be printed (controls, invisible separators and format
/// characters, private use, non-characters) written as \u{hex}.
std::string quoted_for_message(std::string_view text);

}  // namespace kiv
