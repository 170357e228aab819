#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "config/config_error.h"
#include "config/parse_expand.h"
#include "config/raw_config.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv {

/// Resolves a lock path from the configuration: tilde and variables, then relative to the
/// directory of `base_config` (the file that named it), made absolute lexically.
ConfigResult<std::filesystem::path> resolve_lock_path(std::string_view value, std::string_view label,
                                                      const std::filesystem::path& base_config,
                                                      const ExpansionHost& host);

/// When the file name has the content-addressed form "<kind>.<64 hex digits>.lock.json",
/// checks that the digits are the SHA-256 of `content` (case ignored). Other names pass.
ConfigResult<void> verify_content_addressed_lock(const std::filesystem::path& path, std::string_view kind,
                                                 std::string_view label, std::string_view content);

/// The built-in agent provider lock, parsed and validated.
ConfigResult<std::vector<LockedAgentProvider>> load_default_agent_provider_lock();

/// The built-in agent provider lock with its opencode provider replaced by the single
/// opencode source of the legacy release-source lock at `path`.
ConfigResult<std::vector<LockedAgentProvider>> load_legacy_agent_release_source_lock(const std::filesystem::path& path);

/// A loaded tool download lock and the file it came from (nothing for the built-in lock).
struct LoadedToolDownloadLock {
  std::vector<LockedToolDownload> entries;
  std::optional<std::filesystem::path> path;
};

/// A loaded agent provider lock and the file it came from (nothing for the built-in lock).
struct LoadedAgentProviderLock {
  std::vector<LockedAgentProvider> entries;
  std::optional<std::filesystem::path> path;
};

/// The tool download lock named by `[sandbox].tool_download_lock`, or the built-in one when
/// the key is blank.
ConfigResult<LoadedToolDownloadLock> load_tool_download_lock(const RawSandbox& sandbox,
                                                             const std::filesystem::path& base_config,
                                                             const ExpansionHost& host);

/// The agent provider lock: the file named by `agent_provider_lock` (which must be
/// content-addressed), the legacy lock folded into the built-in one, or the built-in lock.
ConfigResult<LoadedAgentProviderLock> load_agent_provider_lock(const RawSandbox& sandbox,
                                                               const std::filesystem::path& base_config,
                                                               const ExpansionHost& host);

/// The refusal of an enabled agent that the agent provider lock does not pin: it names the
/// agent and the two ways on (choosing the agent in `kiv tools`, or removing
/// `[sandbox].agent_provider_lock` for the built-in providers).
std::string unlocked_agent_message(AgentKind agent);

/// Whether `error` is that refusal (so a caller can warn about it before a save).
bool is_unlocked_agent_error(const ConfigError& error);

}  // namespace kiv
