#pragma once

#include <optional>

#include "agents/agent_profile.h"
#include "assets/asset_file.h"
#include "config/config.h"
#include "util/warnings.h"

namespace kiv {

/// Refreshes kiv's own image build files beside `[sandbox].containerfile` (the user's own
/// Containerfile is left alone, without a word); each file left alone, an edited
/// Containerfile of kiv's kept aside and a failure are warnings, printed now.
void refresh_image_build_context(const Config& config);

/// Where the configuration puts the guard files on the host.
struct GuardFilePlaces {
  /// "agent" below the host path of the first mount at pi's home in the sandbox, none without
  /// such a mount. The mount's host path is the user's own; below it the sandbox writes.
  std::optional<AssetDirectory> pi_agent_dir;
  /// "kiv-hooks" in `[sandbox].cache_dir`: the hooks volume, which the sandbox writes.
  AssetDirectory hooks_dir;
};

/// The guard files' places for `config`.
GuardFilePlaces guard_file_places(const Config& config);

/// Writes the guard files that a run of `profile`'s agent relies on, as its `refreshed_guard`
/// says: for pi's guard, when pi is enabled, the extension and the settings template (only
/// when missing) in the pi agent directory, or the warning "no mount found for /home/dev/.pi;
/// cannot ensure Pi guard/settings assets" without one; for Claude's, the hook and the plugin
/// in the hooks directory. Whatever stands at a guard file's name and is not a regular file is
/// replaced. Every problem is a warning in `warnings`: a file that could not be written
/// ("could not write guard extension: …", "… settings template: …", "… Claude guard hook: …",
/// "… Claude guard skill: …", each file tried) or a symbolic link replaced by a directory.
void write_guard_files(const AgentProfile& profile, const Config& config, Warnings& warnings);

}  // namespace kiv
