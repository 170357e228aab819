/*
 * Writes the guard assets an agent needs into host directories taken from the configuration, and
 * prepares the image build context. `write_guard_files` resolves the places first and then lets
 * the profile's guard kind choose the writer. Failures end as warnings; no function here returns
 * an error to its caller.
 */
#include "run/guard_files.h"

#include <algorithm>

#include <fmt/format.h>

#include "assets/guard_assets.h"
#include "assets/image_build_context.h"

namespace kiv {

namespace {

void write_pi_guard_files(const Config& config, const GuardFilePlaces& places, Warnings& warnings) {
  if (!config.enables(AgentKind::pi)) return;
  // Without a mount there is no host directory to write to, so both Pi assets are skipped under
  // one warning.
  if (!places.pi_agent_dir) {
    warnings.warning(fmt::format("no mount found for {}; cannot ensure Pi guard/settings assets",
                                 agent_profile(AgentKind::pi).home_mounts.front().container));
    return;
  }
  // The two writes are independent: a failed extension does not hold back the settings template.
  if (auto written = write_pi_guard_extension(*places.pi_agent_dir, warnings); !written) {
    warnings.warning("could not write guard extension: " + written.error().display());
  }
  if (auto written = write_pi_settings_template(*places.pi_agent_dir, warnings); !written) {
    warnings.warning("could not write settings template: " + written.error().display());
  }
}

// Needs no check for a missing place, since the hooks directory is derived from the cache
// directory and not from a mount.
void write_claude_guard_files(const GuardFilePlaces& places, Warnings& warnings) {
  if (auto written = write_claude_guard_hook(places.hooks_dir, warnings); !written) {
    warnings.warning("could not write Claude guard hook: " + written.error().display());
  }
  if (auto written = write_claude_guard_plugin(places.hooks_dir, warnings); !written) {
    warnings.warning("could not write Claude guard skill: " + written.error().display());
  }
}

}  // namespace

void refresh_image_build_context(const Config& config) {
  Warnings warnings;
  auto context = prepare_image_build_context(config.containerfile, config.default_containerfile, warnings);
  // Printed before the result is looked at, so that warnings gathered ahead of a failure are shown
  // too.
  print_warnings(warnings);
  if (!context) warn("could not prepare image build context: " + context.error().display());
}

GuardFilePlaces guard_file_places(const Config& config) {
  const std::string_view pi_home = agent_profile(AgentKind::pi).home_mounts.front().container;
  // The container path must match exactly, and the first such mount wins. `front` relies on the Pi
  // profile having at least one home mount.
  auto mount = std::find_if(config.mounts.begin(), config.mounts.end(),
                            [&](const MountSpec& item) { return item.container == pi_home; });
  GuardFilePlaces places{std::nullopt, AssetDirectory(config.cache_dir, "kiv-hooks")};
  if (mount != config.mounts.end()) places.pi_agent_dir = AssetDirectory(mount->host, "agent");
  return places;
}

void write_guard_files(const AgentProfile& profile, const Config& config, Warnings& warnings) {
  const GuardFilePlaces places = guard_file_places(config);
  switch (profile.refreshed_guard) {
    case GuardKind::pi_extension: write_pi_guard_files(config, places, warnings); break;
    case GuardKind::claude_hook: write_claude_guard_files(places, warnings); break;
    case GuardKind::none: break;
  }
}

}  // namespace kiv
