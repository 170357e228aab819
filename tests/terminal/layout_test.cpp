/*
 * Checks how a length is divided among constraints, how split() turns the resulting sizes into
 * adjoining rectangles, and how rectangles are centred, shrunk and intersected. A Rect is given as
 * x, y, width and height.
 */
#include "terminal/layout.h"

#include <gtest/gtest.h>

#include "terminal/overlay.h"

namespace kiv::terminal {
namespace {

using C = Constraint;

// The sizes may add up to less than the total when no part can grow.
struct SplitCase {
  const char* description;
  int total;
  std::vector<Constraint> constraints;
  std::vector<int> sizes;
};

// Two minimums of 2 in 11 cells leave 7 to share, 4 and 3, which gives 6 and 5. Of 21 cells, 11 %
// is 2.31 and 78 % is 16.38; rounded down they use 20, and one cell stays free.
TEST(Layout, SplitsByConstraints) {
  const SplitCase cases[] = {
      {"header, body taking the rest, footer", 60, {C::length(4), C::min(1), C::length(1)}, {4, 55, 1}},
      {"ten rows: header 3, body 6, footer 1", 10, {C::length(3), C::min(1), C::length(1)}, {3, 6, 1}},
      {"too small: the growing part shrinks first", 5, {C::length(4), C::min(1), C::length(1)}, {4, 0, 1}},
      {"still too small: lengths shrink from the last", 3, {C::length(4), C::min(1), C::length(1)}, {3, 0, 0}},
      {"body with a minimum of 5 and fixed parts", 30, {C::length(3), C::min(5), C::length(8)}, {3, 19, 8}},
      {"table columns with the rest at least 24", 80, {C::length(4), C::length(24), C::length(13), C::min(24)},
       {4, 24, 13, 39}},
      {"percentages round down; the rest stays unused", 21, {C::percentage(11), C::percentage(78), C::percentage(11)},
       {2, 16, 2}},
      {"fill parts share by weight", 10, {C::fill(1), C::fill(3), C::length(2)}, {2, 6, 2}},
      {"two minimums share equally, the odd cell to the first", 11, {C::min(2), C::min(2)}, {6, 5}},
      {"maximum parts take what is left up to their limit", 10, {C::length(3), C::max(4), C::max(10)}, {3, 4, 3}},
      {"nothing to split", 0, {C::length(3), C::min(1)}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sizes(c.total, c.constraints), c.sizes) << c.description;
}

TEST(Layout, PlacesPartsWithoutGaps) {
  const auto rows = split(Rect{2, 1, 20, 10}, Direction::Vertical, {C::length(3), C::min(1), C::length(1)});
  // Each part starts where the one before ends: 1 + 3 = 4, then 4 + 6 = 10.
  EXPECT_EQ(rows, (std::vector<Rect>{{2, 1, 20, 3}, {2, 4, 20, 6}, {2, 10, 20, 1}}));
  const auto columns = split(Rect{0, 0, 50, 4}, Direction::Horizontal, {C::length(22), C::min(1)});
  EXPECT_EQ(columns, (std::vector<Rect>{{0, 0, 22, 4}, {22, 0, 28, 4}}));
}

TEST(Layout, CentresRectangles) {
  // Half of the spare 23 rows is 11.5, rounded down to 11. A size larger than the area is cut to
  // the area, as the next check shows.
  EXPECT_EQ(centered(Rect{0, 0, 100, 30}, 60, 7), (Rect{20, 11, 60, 7}));
  EXPECT_EQ(centered(Rect{0, 0, 10, 5}, 60, 7), (Rect{0, 0, 10, 5}));
  EXPECT_EQ(centered_percent(Rect{0, 0, 100, 50}, 82, 78), (Rect{9, 5, 82, 39}));
}

TEST(Layout, ShrinksRectanglesWithoutGoingNegative) {
  EXPECT_EQ(Rect(0, 0, 10, 5).inner(1), (Rect{1, 1, 8, 3}));
  // Taking one cell from each side of a single cell would give a width of -1; the area must come
  // out as 0.
  EXPECT_EQ(Rect(0, 0, 1, 1).inner(1).area(), 0);
  EXPECT_EQ(Rect(0, 0, 10, 5).intersection(Rect{8, 3, 10, 10}), (Rect{8, 3, 2, 2}));
  EXPECT_TRUE(Rect(0, 0, 2, 2).intersection(Rect{5, 5, 1, 1}).empty());
}

}  // namespace
}  // namespace kiv::terminal
