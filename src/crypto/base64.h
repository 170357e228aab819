#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

/// `data` in Base64 (RFC 4648 standard alphabet, padded with "=" to a multiple of 4).
std::string base64_encode(std::string_view data);

/// The bytes that `text` encodes, or nothing unless `text` is canonical padded Base64: a
/// multiple of 4 characters from the standard alphabet, "=" only as one or two final padding
/// characters of the last group, unused bits of the last encoded character zero, no white space.
std::optional<std::string> base64_decode(std::string_view text);

/// Decodes `text` over itself: the bytes it encodes are written from its first byte on (they
/// never overtake the characters still to be read) and their count is returned. Accepts exactly
/// what `base64_decode` accepts; otherwise nothing, and `text` holds a partly decoded prefix.
std::optional<std::size_t> base64_decode_in_place(std::span<char> text);

}  // namespace kiv
