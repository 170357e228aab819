#pragma once

// How close two words are, for naming the word someone probably meant.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv {

/// The number of single-byte insertions, deletions, substitutions and swaps of two adjacent
/// bytes that turn `from` into `to` (restricted Damerau-Levenshtein distance).
std::size_t edit_distance(std::string_view from, std::string_view to);

/// The candidate closest to `word` by `edit_distance`, the first of equals, when at most a
/// third of the longer of the two differs (at least one edit allowed); nothing otherwise.
std::optional<std::string_view> nearest_word(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace kiv
