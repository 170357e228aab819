/*
 * Divides a length among constraints and lays the resulting sizes out as adjacent rectangles.
 * `split_sizes` first grants lengths, minimums and percentages. If these exceed the total,
 * `shrink` takes the excess back one kind after another; otherwise the cells left over are shared
 * out. `split` then needs only a running offset to place the parts.
 */
#include "terminal/layout.h"

#include <algorithm>

namespace kiv::terminal {

namespace {

using Kind = Constraint::Kind;

/// Takes up to `excess` cells from the parts whose kind `shrinks`, last part first.
void shrink(std::vector<int>& sizes, std::span<const Constraint> constraints, int& excess, auto shrinks) {
  // Testing before decrementing lets the unsigned index run down to 0 and copes with an empty
  // list.
  for (std::size_t i = sizes.size(); i-- > 0 && excess > 0;) {
    if (!shrinks(constraints[i].kind)) continue;
    const int taken = std::min(sizes[i], excess);
    sizes[i] -= taken;
    excess -= taken;
  }
}

}  // namespace

std::vector<int> split_sizes(int total, std::span<const Constraint> constraints) {
  total = std::max(0, total);
  std::vector<int> sizes(constraints.size(), 0);
  int used = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    const int value = std::max(0, c.value);
    switch (c.kind) {
      case Kind::Length:
      case Kind::Min: sizes[i] = value; break;
      case Kind::Percentage:
        // Widened so that the product cannot overflow; 50 percent of 79 gives 39.
        sizes[i] = static_cast<int>(static_cast<long long>(total) * std::min(value, 100) / 100);
        break;
      case Kind::Max:
      // These start at zero and live only on left-over cells, so the shrinking below need not
      // handle them.
      case Kind::Fill: sizes[i] = 0; break;
    }
    used += sizes[i];
  }
  if (used > total) {
    int excess = used - total;
    // With total 10 and length 3, 50 percent and minimum 6, the demands are 3 + 5 + 6 = 14. The
    // excess of 4 comes off the minimum, leaving 2, and the later calls find nothing to take.
    shrink(sizes, constraints, excess, [](Kind k) { return k == Kind::Min; });
    shrink(sizes, constraints, excess, [](Kind k) { return k == Kind::Percentage; });
    shrink(sizes, constraints, excess, [](Kind k) { return k == Kind::Length; });
    return sizes;
  }
  int left = total - used;
  int weights = 0;
  std::size_t growing = 0;
  for (const Constraint& c : constraints) {
    // A weight counts as at least 1, so `weights` is positive whenever a part can grow and the
    // division below is valid.
    if (c.kind == Kind::Fill) weights += std::max(1, c.value);
    if (c.kind == Kind::Min) weights += 1;
    if (c.kind == Kind::Fill || c.kind == Kind::Min) ++growing;
  }
  if (growing > 0) {
    int given = 0;
    std::size_t first = constraints.size();
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      const Kind kind = constraints[i].kind;
      if (kind != Kind::Fill && kind != Kind::Min) continue;
      if (first == constraints.size()) first = i;
      const int weight = kind == Kind::Fill ? std::max(1, constraints[i].value) : 1;
      const int share = static_cast<int>(static_cast<long long>(left) * weight / weights);
      sizes[i] += share;
      given += share;
    }
    // Shares are rounded down: 10 cells over three equal fills give 3 each, and the remaining cell
    // makes the first one 4.
    sizes[first] += left - given;
    return sizes;
  }
  // Served in order until nothing is left: with 6 cells left, maximums of 3 and 5 get 3 and 3.
  for (std::size_t i = 0; i < constraints.size() && left > 0; ++i) {
    if (constraints[i].kind != Kind::Max) continue;
    const int share = std::min(left, std::max(0, constraints[i].value));
    sizes[i] += share;
    left -= share;
  }
  return sizes;
}

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::Vertical;
  const std::vector<int> sizes = split_sizes(vertical ? area.height : area.width, constraints);
  std::vector<Rect> parts;
  parts.reserve(sizes.size());
  int offset = vertical ? area.y : area.x;
  for (int size : sizes) {
    parts.push_back(vertical ? Rect{area.x, offset, area.width, size} : Rect{offset, area.y, size, area.height});
    offset += size;
  }
  return parts;
}

std::vector<Rect> split(Rect area, Direction direction, std::initializer_list<Constraint> constraints) {
  return split(area, direction, std::span<const Constraint>(constraints.begin(), constraints.size()));
}

}  // namespace kiv::terminal
