/*
 * Runs the unsaved documents through the configuration loader after certain edits and lets its
 * verdict set or clear the editor's status line.
 */
#include "editor/agent_lock_warning.h"

#include <algorithm>
#include <array>

#include "config/load.h"
#include "config/lock_files.h"

namespace kiv::editor {

namespace {

constexpr std::array<std::string_view, 3> AGENT_KEYS = {"enabled_agents", "agent_provider_lock",
                                                        "agent_release_source_lock"};

// Uses rendered text in place of the target's file, so edits are judged before they reach the
// disk.
ConfigResult<Config> validate_unsaved(const ConfigDocuments& docs) {
  if (docs.target == EditTarget::Global) return parse_config_text(docs.global_doc.render(), docs.global_path);
  return load_layered_config(docs.global_path, RepoOverlay{docs.local_path, docs.local_doc.render()});
}

}  // namespace

void warn_if_agent_unlocked(ConfigEditorApp& app, std::string_view section, std::string_view key) {
  if (section != "sandbox" || std::find(AGENT_KEYS.begin(), AGENT_KEYS.end(), key) == AGENT_KEYS.end()) return;
  auto validated = validate_unsaved(app.docs);
  // Other load errors fall through to the clearing step, since they do not show that an agent is
  // still unlocked.
  if (!validated && is_unlocked_agent_error(validated.error())) {
    set_status(app, validated.error().display(), StatusLevel::Warning);
    return;
  }
  // The agent taken out again: its warning no longer holds.
  if (app.status && is_unlocked_agent_error(ConfigError::invalid(app.status->text))) app.status.reset();
}

}  // namespace kiv::editor
