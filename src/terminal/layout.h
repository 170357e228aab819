#pragma once

// Splitting a rectangle into parts along one direction, by constraints.

#include <initializer_list>
#include <span>
#include <vector>

#include "terminal/geometry.h"

namespace kiv::terminal {

/// Along which axis a split cuts.
enum class Direction { Vertical, Horizontal };

/// What one part of a split asks for.
struct Constraint {
  enum class Kind { Length, Min, Max, Percentage, Fill };
  Kind kind = Kind::Fill;
  int value = 1;

  /// Exactly `cells`.
  static constexpr Constraint length(int cells) { return {Kind::Length, cells}; }
  /// At least `cells`, and a share of whatever is left.
  static constexpr Constraint min(int cells) { return {Kind::Min, cells}; }
  /// Up to `cells`, when space is left after every other part.
  static constexpr Constraint max(int cells) { return {Kind::Max, cells}; }
  /// `percent` of the whole, rounded down.
  static constexpr Constraint percentage(int percent) { return {Kind::Percentage, percent}; }
  /// A share of whatever is left, in proportion to `weight`.
  static constexpr Constraint fill(int weight = 1) { return {Kind::Fill, weight}; }
};

/// Splits `area` along `direction` into one part per constraint, in order, without gaps.
///
/// Lengths, minimums and percentages are given first. When they do not fit, the parts that
/// may grow (minimum, fill, maximum) shrink first, then percentages, then lengths from the
/// last part back, so fixed rows such as a header keep their size longest. Space left over
/// goes to the minimum and fill parts (fill by weight, minimums equally, the remainder to the
/// first of them); without such parts, to the maximum parts up to their limit; whatever is
/// still left stays unused after the last part.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);
/// `split` with the constraints written in place.
std::vector<Rect> split(Rect area, Direction direction, std::initializer_list<Constraint> constraints);

/// Splits `total` cells by `constraints` as `split` does, giving each part's size.
std::vector<int> split_sizes(int total, std::span<const Constraint> constraints);

}  // namespace kiv::terminal
