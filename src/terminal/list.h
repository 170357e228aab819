#pragma once

// A list: one line per item, optionally with a selected item that is highlighted and kept
// in view.

#include <cstddef>
#include <optional>
#include <vector>

#include "terminal/block.h"
#include "terminal/buffer.h"

namespace kiv::terminal {

/// One row of a list; `style` covers the whole row under the line.
struct ListItem {
  ListItem() = default;
  /// An item showing `text` over `item_style`.
  ListItem(Line text, Style item_style = {}) : line(std::move(text)), style(item_style) {}  // NOLINT

  Line line;
  Style style;
};

/// What outlives a frame of a list: the selected item and the first item shown.
struct ListState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
};

/// Items drawn one per row from the top of the area.
struct List {
  List() = default;
  /// A list of `rows` without block, style or highlight.
  explicit List(std::vector<ListItem> rows) : items(std::move(rows)) {}

  std::vector<ListItem> items;
  std::optional<Block> block;
  /// The look of the whole area.
  Style style;
  /// Applied over the selected item's row.
  Style highlight_style;

  /// Draws from the first item without selection or scrolling; items below the area are cut off.
  void render(Rect area, Buffer& buffer) const;
  /// Draws from `state.offset`, moving it so that the selected item is in view, and
  /// highlights the selected item.
  void render(Rect area, Buffer& buffer, ListState& state) const;
};

/// The first row to show so that `selected` lies in a window of `visible` rows that began at
/// `offset`, for `count` rows in all.
std::size_t scroll_offset_for(std::optional<std::size_t> selected, std::size_t offset, std::size_t visible,
                              std::size_t count);

}  // namespace kiv::terminal
