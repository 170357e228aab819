#pragma once

#include "agents/agent_kind.h"
#include "config/config.h"

namespace kiv {

/// Refreshes the image build context beside `[sandbox].containerfile`; a failure is a warning.
void refresh_image_build_context(const Config& config);

/// Refreshes the guard files an ordinary run of `agent` relies on, as the agent's guard kind
/// asks: the pi extension and settings template in the pi home mount's "agent" directory
/// (when pi is enabled; a shell run refreshes them too), or the Claude hook and plugin in
/// "kiv-hooks" under `[sandbox].cache_dir`. Problems are warnings.
void write_guard_files(AgentKind agent, const Config& config);

}  // namespace kiv
