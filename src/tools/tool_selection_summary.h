#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kiv::tools {

/// What a successful save of the tool selection changed.
struct ToolSelectionSummary {
  /// Problems that did not fail the save, joined by "; ".
  std::optional<std::string> warning;
  std::size_t selected_tools = 0;
  std::size_t selected_agents = 0;
  /// Package names and tool download ids added to or dropped from the image.
  std::size_t image_components_added = 0;
  std::size_t image_components_removed = 0;
  std::size_t agents_added = 0;
  std::size_t agents_removed = 0;
  /// `[[tool]]` tables written by the configurator that the save removed.
  std::size_t legacy_host_mounts_removed = 0;
  bool operator==(const ToolSelectionSummary&) const = default;
};

}  // namespace kiv::tools
