/*
 * Picks the candidate with the smallest edit distance to a word, computed row by row over
 * prefixes, and passes over those too far off for their length.
 */
#include "util/nearest_word.h"

#include <algorithm>

namespace kiv {

std::size_t edit_distance(std::string_view from, std::string_view to) {
  // Three rows of the table suffice: a swap looks two rows back.
  const std::size_t width = to.size() + 1;
  std::vector<std::size_t> before(width), previous(width), current(width);
  // The row for an empty prefix of `from`: reaching j bytes of `to` takes j insertions.
  for (std::size_t j = 0; j < width; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j < width; ++j) {
      const std::size_t cost = from[i - 1] == to[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // From "ab" to "ba", the last cell becomes before[0] + 1 = 1, where two substitutions would
      // cost 2.
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The finished row becomes `previous`, which the return reads too; the oldest becomes
    // `current` and is overwritten.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[to.size()];
}

std::optional<std::string_view> nearest_word(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> nearest;
  std::size_t best = 0;
  for (std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    // Integer division: lengths 5 and 7 allow 7 / 3 = 2 edits.
    const std::size_t allowed = std::max<std::size_t>(1, std::max(word.size(), candidate.size()) / 3);
    if (distance > allowed || (nearest && distance >= best)) continue;
    nearest = candidate;
    best = distance;
  }
  return nearest;
}

}  // namespace kiv
