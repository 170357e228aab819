/*
 * Describes guard files for Pi and Claude as records of subdirectory, name, embedded text and
 * mode, and writes them below a directory the caller gives. Writing and state checks take the same
 * record, so both judge a file by the same place, bytes and permissions. The Pi settings template
 * takes its own path: it is written only where no settings exist, so a user's edits survive later
 * runs.
 */
#include "assets/guard_assets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "assets/embedded.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"

namespace kiv {

std::string_view pi_guard_extension_text() { return embedded_asset("guards/guard.ts"); }
std::string_view pi_settings_template_text() { return embedded_asset("guards/settings.json"); }
std::string_view claude_guard_hook_text() { return embedded_asset("guards/guard.sh"); }
std::string_view claude_guard_plugin_manifest_text() { return embedded_asset("guards/plugin.json"); }
std::string_view claude_guard_skill_text() { return embedded_asset("guards/SKILL.md"); }

GuardAssetFile pi_guard_extension_file() { return {"extensions", "guard.ts", pi_guard_extension_text(), std::nullopt}; }

// With the mode given, a copy that lost its execute bits counts as different and is replaced, even
// when its bytes match.
GuardAssetFile claude_guard_hook_file() { return {"", "guard.sh", claude_guard_hook_text(), 0755}; }

std::array<GuardAssetFile, 2> claude_guard_plugin_files() {
  return {{{".claude-plugin", "plugin.json", claude_guard_plugin_manifest_text(), std::nullopt},
           {"skills/guard", "SKILL.md", claude_guard_skill_text(), std::nullopt}}};
}

Result<void> write_guard_asset_file(const AssetDirectory& guard_dir, const GuardAssetFile& file, Warnings& warnings) {
  return write_asset_file(file.directory_in(guard_dir), file.name, file.content, file.mode, warnings);
}

AssetFileState guard_asset_file_state(const AssetDirectory& guard_dir, const GuardAssetFile& file) {
  return asset_file_state(file.directory_in(guard_dir), file.name, file.content, file.mode);
}

Result<void> write_pi_guard_extension(const AssetDirectory& pi_agent_dir, Warnings& warnings) {
  return write_guard_asset_file(pi_agent_dir, pi_guard_extension_file(), warnings);
}

Result<void> write_pi_settings_template(const AssetDirectory& pi_agent_dir, Warnings& warnings) {
  auto directory = open_directory_beneath(pi_agent_dir.root, pi_agent_dir.below, LinkInPath::replace,
                                          MissingDirectories::create, warnings);
  if (!directory) return std::unexpected(directory.error());
  // Only asked, never written through: a link to an existing file counts as a settings file.
  struct stat status {};
  // Flag 0 follows links, so a dangling link fails this test and the template takes its place.
  if (fstatat(directory->get(), "settings.json", &status, 0) == 0) return {};
  // Mode 0600 lets only the owner read or change the settings.
  return atomic_write_file_at(directory->get(), "settings.json", pi_settings_template_text(), 0600);
}

Result<void> write_claude_guard_hook(const AssetDirectory& hooks_dir, Warnings& warnings) {
  return write_guard_asset_file(hooks_dir, claude_guard_hook_file(), warnings);
}

Result<void> write_claude_guard_plugin(const AssetDirectory& hooks_dir, Warnings& warnings) {
  // Stops at the first failure; files written before it stay, and a repeated call leaves those
  // that already match alone.
  for (const GuardAssetFile& file : claude_guard_plugin_files()) {
    if (auto written = write_guard_asset_file(hooks_dir, file, warnings); !written) return written;
  }
  return {};
}

}  // namespace kiv
