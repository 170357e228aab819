#pragma once

// The built-in locks as records: what a configuration that names no lock loads, for tests that
// compare with it.

#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv::test_support {

/// The entries of the built-in tool download lock (br, bv, dcg); throws when it cannot be read.
std::vector<LockedToolDownload> built_in_tool_downloads();

/// The entries of the built-in agent provider lock; throws when it cannot be read.
std::vector<LockedAgentProvider> built_in_agent_providers();

}  // namespace kiv::test_support
