#pragma once

// Changing the elements of an array value while its text keeps its layout: the elements that
// stay keep their spelling, their trailing comment and their line; comment lines between
// elements stay where they are; new elements are written in the array's style.

#include <vector>

#include "tomldoc/value.h"

namespace kiv::tomldoc {

/// `array` (an array value as read from a document) holding `wanted` in that order. An
/// element of `wanted` takes the place of an unused element of `array` that means the same
/// (a string with the same characters, any other value with the same spelling), the first
/// such in order, so a reordered or shortened list moves and drops whole elements. A removed
/// element goes with the comment after it on its line; comment lines and blank lines inside
/// the array stay in place. A new element is written right after the element that precedes
/// it in `wanted` (at the front: before the first kept element), on a line of its own,
/// indented as the array's other lines, when the array is written over several lines, else
/// after ", ". Whether a comma follows the last element stays as it was. When `wanted` holds
/// the array's elements unchanged, the result is `array` itself; when `array` is not an
/// array, the result is `wanted` on one line.
Value edit_array_elements(const Value& array, const std::vector<Value>& wanted);

}  // namespace kiv::tomldoc
