#pragma once

// The warning the editor gives when a committed value leaves an enabled agent that the agent
// provider lock does not pin: the save would write a configuration that no run loads.

#include "editor/editor_state.h"

namespace kiv::editor {

/// After `[sandbox].key` was committed to the target document: when that key decides which
/// agents are enabled or which lock pins them, checks the documents as they stand (the global
/// text, or the global file with the overlay's text for the local target) and, when an
/// enabled agent is missing from the lock, sets the status to that refusal as a warning.
/// Otherwise an earlier such warning is cleared. Any other key, and any other finding, leaves
/// the status alone: the save reports those.
void warn_if_agent_unlocked(ConfigEditorApp& app, std::string_view section, std::string_view key);

}  // namespace kiv::editor
