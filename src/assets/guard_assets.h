#pragma once

#include <filesystem>
#include <string_view>

#include "assets/asset_file.h"
#include "util/error.h"

namespace kiv {

/// The pi guard extension ("guard.ts"), loaded by pi inside the sandbox.
std::string_view pi_guard_extension_text();
/// The pi settings template ("settings.json"): empty extension, skill and prompt lists.
std::string_view pi_settings_template_text();
/// The Claude pre-tool-use hook ("guard.sh"); callers write it with mode 0755.
std::string_view claude_guard_hook_text();
/// The Claude guard plugin's manifest (".claude-plugin/plugin.json").
std::string_view claude_guard_plugin_manifest_text();
/// The Claude guard plugin's status skill ("skills/guard/SKILL.md").
std::string_view claude_guard_skill_text();

/// Writes the pi guard extension as "extensions/guard.ts" under `pi_agent_dir` (created as
/// needed, replaced, permissions left to the umask), through `write_asset_file`.
Result<void> write_pi_guard_extension(const AssetDirectory& pi_agent_dir);

/// Writes "settings.json" under `pi_agent_dir` with mode 0600, but only when the file
/// system cannot give that path's metadata (links followed): an existing file, whatever its
/// content, is left alone, and a dangling link counts as missing and is replaced.
Result<void> write_pi_settings_template(const AssetDirectory& pi_agent_dir);

/// Writes ".claude-plugin/plugin.json", then "skills/guard/SKILL.md" under `hooks_dir`;
/// the first failure ends it.
Result<void> write_claude_guard_plugin(const AssetDirectory& hooks_dir);

}  // namespace kiv
