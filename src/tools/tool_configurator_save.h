#pragma once

// The configurator's save: its model handed to the selection writer, with the selected
// releases pinned through a release source before anything is written.

#include <cstdint>
#include <filesystem>

#include "tools/release_pinning.h"
#include "tools/tool_configurator_keys.h"
#include "tools/tool_selection_persistence.h"

namespace kiv::tools {

/// The model as the selection writer reads it (the baseline packages included).
ToolSelectionState tool_selection_state(const ToolConfiguratorModel& model);

/// Saves `model` into the configuration at `config_path`, pinning releases through
/// `releases` with `minimum_release_age`. A release that cannot be pinned, or a pinned
/// download that breaks the lock's rules, ends the save before any file is written.
ToolConfiguratorResult<ToolSelectionSummary> save_configurator_selection(const std::filesystem::path& config_path,
                                                                         const ToolConfiguratorModel& model,
                                                                         std::uint32_t minimum_release_age,
                                                                         const ReleaseSource& releases);

/// The configurator's save key bound to `releases`.
SaveToolSelection configurator_save(ReleaseSource releases);

}  // namespace kiv::tools
