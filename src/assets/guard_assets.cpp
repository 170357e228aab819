#include "assets/guard_assets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "assets/asset_file.h"
#include "assets/embedded.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"

namespace kiv {

std::string_view pi_guard_extension_text() { return embedded_asset("guards/guard.ts"); }
std::string_view pi_settings_template_text() { return embedded_asset("guards/settings.json"); }
std::string_view claude_guard_hook_text() { return embedded_asset("guards/guard.sh"); }
std::string_view claude_guard_plugin_manifest_text() { return embedded_asset("guards/plugin.json"); }
std::string_view claude_guard_skill_text() { return embedded_asset("guards/SKILL.md"); }

Result<void> write_pi_guard_extension(const AssetDirectory& pi_agent_dir) {
  return write_asset_file(pi_agent_dir / "extensions", "guard.ts", pi_guard_extension_text());
}

Result<void> write_pi_settings_template(const AssetDirectory& pi_agent_dir) {
  auto directory = open_directory_beneath(pi_agent_dir.root, pi_agent_dir.below, LinkInPath::replace);
  if (!directory) return std::unexpected(directory.error());
  // Only asked, never written through: a link to an existing file counts as a settings file.
  struct stat status {};
  if (fstatat(directory->get(), "settings.json", &status, 0) == 0) return {};
  return atomic_write_file_at(directory->get(), "settings.json", pi_settings_template_text(), 0600);
}

Result<void> write_claude_guard_plugin(const AssetDirectory& hooks_dir) {
  if (auto written = write_asset_file(hooks_dir / ".claude-plugin", "plugin.json", claude_guard_plugin_manifest_text());
      !written) {
    return written;
  }
  return write_asset_file(hooks_dir / "skills" / "guard", "SKILL.md", claude_guard_skill_text());
}

}  // namespace kiv
