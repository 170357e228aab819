#include "run/guard_files.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/agent_profile.h"
#include "assets/asset_file.h"
#include "assets/guard_assets.h"
#include "assets/image_build_context.h"
#include "util/warnings.h"

namespace kiv {

namespace {

bool is_enabled(const Config& config, AgentKind agent) {
  return std::find(config.enabled_agents.begin(), config.enabled_agents.end(), agent) != config.enabled_agents.end();
}

void write_pi_guard_files(const Config& config) {
  const std::string_view pi_home = agent_profile(AgentKind::pi).home_mounts.front();
  auto mount = std::find_if(config.mounts.begin(), config.mounts.end(),
                            [&](const MountSpec& item) { return item.container == pi_home; });
  if (mount == config.mounts.end()) {
    warn("no mount found for /home/dev/.pi; cannot ensure Pi guard/settings assets");
    return;
  }
  // The home mount is the user's own path; what lies below it the sandbox can write.
  const AssetDirectory agent_dir(mount->host, "agent");
  if (auto written = write_pi_guard_extension(agent_dir); !written) {
    warn("could not write guard extension: " + written.error().display());
  }
  if (auto written = write_pi_settings_template(agent_dir); !written) {
    warn("could not write settings template: " + written.error().display());
  }
}

void write_claude_guard_files(const Config& config) {
  // The hooks volume is mounted read-write into every run that enables claude.
  const AssetDirectory hooks(config.cache_dir, "kiv-hooks");
  if (auto written = write_asset_file(hooks, "guard.sh", claude_guard_hook_text(), 0755); !written) {
    warn("could not write Claude guard hook: " + written.error().display());
  }
  if (auto written = write_claude_guard_plugin(hooks); !written) {
    warn("could not write Claude guard skill: " + written.error().display());
  }
}

}  // namespace

void refresh_image_build_context(const Config& config) {
  if (auto context = prepare_image_build_context(config.containerfile); !context) {
    warn("could not prepare image build context: " + context.error().display());
  }
}

void write_guard_files(AgentKind agent, const Config& config) {
  // A shell run may start pi by hand, so it refreshes what pi relies on.
  const GuardKind guard = agent == AgentKind::shell ? GuardKind::pi_extension : agent_profile(agent).guard;
  switch (guard) {
    case GuardKind::pi_extension:
      if (is_enabled(config, AgentKind::pi)) write_pi_guard_files(config);
      break;
    case GuardKind::claude_hook: write_claude_guard_files(config); break;
    case GuardKind::none: break;
  }
}

}  // namespace kiv
