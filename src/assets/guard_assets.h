#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "assets/asset_file.h"
#include "util/error.h"
#include "util/warnings.h"

namespace kiv {

/// The pi guard extension ("guard.ts"), loaded by pi inside the sandbox.
std::string_view pi_guard_extension_text();
/// The pi settings template ("settings.json"): empty extension, skill and prompt lists.
std::string_view pi_settings_template_text();
/// The Claude pre-tool-use hook ("guard.sh"), executable.
std::string_view claude_guard_hook_text();
/// The Claude guard plugin's manifest (".claude-plugin/plugin.json").
std::string_view claude_guard_plugin_manifest_text();
/// The Claude guard plugin's status skill ("skills/guard/SKILL.md").
std::string_view claude_guard_skill_text();

/// One file of a guard as kiv writes it from its built-in text: its directory below the
/// guard's own (the pi agent directory or the hooks directory; empty for that directory
/// itself), its name, its text and its mode (none: a rewrite keeps the file's permissions).
struct GuardAssetFile {
  std::string_view directory;
  std::string_view name;
  std::string_view content;
  std::optional<unsigned> mode;

  /// Where the file lies below `guard_dir`.
  AssetDirectory directory_in(const AssetDirectory& guard_dir) const {
    return directory.empty() ? guard_dir : guard_dir / directory;
  }
  /// The file's path below `guard_dir`, for messages.
  std::filesystem::path path_in(const AssetDirectory& guard_dir) const { return directory_in(guard_dir).path() / name; }
};

/// The pi guard's file below the pi agent directory: "extensions/guard.ts".
GuardAssetFile pi_guard_extension_file();
/// The Claude hook in the hooks directory: "guard.sh", mode 0755.
GuardAssetFile claude_guard_hook_file();
/// The Claude guard plugin's files in the hooks directory, in the order they are written:
/// ".claude-plugin/plugin.json", then "skills/guard/SKILL.md".
std::array<GuardAssetFile, 2> claude_guard_plugin_files();

/// Writes `file` below `guard_dir` with `write_asset_file`: whatever stands at its name and is
/// not a regular file is removed first, and each symbolic link on the way that is replaced by
/// a directory is a warning in `warnings`.
Result<void> write_guard_asset_file(const AssetDirectory& guard_dir, const GuardAssetFile& file, Warnings& warnings);

/// What stands at `file` below `guard_dir` (`asset_file_state`): `written` only for a regular
/// file with the built-in text (and mode).
AssetFileState guard_asset_file_state(const AssetDirectory& guard_dir, const GuardAssetFile& file);

/// Writes the pi guard extension as "extensions/guard.ts" under `pi_agent_dir` (created as
/// needed, replaced, permissions left to the umask).
Result<void> write_pi_guard_extension(const AssetDirectory& pi_agent_dir, Warnings& warnings);

/// Writes "settings.json" under `pi_agent_dir` with mode 0600, but only when the file
/// system cannot give that path's metadata (links followed): an existing file, whatever its
/// content, is left alone, and a dangling link counts as missing and is replaced. A symbolic
/// link replaced by a directory on the way is a warning in `warnings`.
Result<void> write_pi_settings_template(const AssetDirectory& pi_agent_dir, Warnings& warnings);

/// Writes the Claude hook "guard.sh" into `hooks_dir` with mode 0755.
Result<void> write_claude_guard_hook(const AssetDirectory& hooks_dir, Warnings& warnings);

/// Writes ".claude-plugin/plugin.json", then "skills/guard/SKILL.md" under `hooks_dir`;
/// the first failure ends it.
Result<void> write_claude_guard_plugin(const AssetDirectory& hooks_dir, Warnings& warnings);

}  // namespace kiv
