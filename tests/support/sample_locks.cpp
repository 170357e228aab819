/*
 * Parses the built-in lock texts afresh on each call with the readers declared in the included
 * headers, turning a reader's error into a std::runtime_error that carries its displayed message.
 */
#include "support/sample_locks.h"

#include <stdexcept>

#include "agent_runtime/agent_provider_lock_json.h"
#include "sandbox_tools/tool_download_lock_json.h"

namespace kiv::test_support {

std::vector<LockedToolDownload> built_in_tool_downloads() {
  auto lock = read_tool_download_lock(default_tool_download_lock_text());
  // Must precede `*lock`, which holds entries only when the read succeeded.
  if (!lock) throw std::runtime_error(lock.error().display());
  return *lock;
}

std::vector<LockedAgentProvider> built_in_agent_providers() {
  auto lock = read_agent_provider_lock(default_agent_provider_lock_text());
  if (!lock) throw std::runtime_error(lock.error().display());
  // The caller gets its own vector, so changing it does not affect later calls.
  return *lock;
}

}  // namespace kiv::test_support
