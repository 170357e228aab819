#pragma once

// The Agent Homes section: one preset per agent of the profile table that has a home, each
// a set of `agent_mount` entries that Space switches on (appends the missing entries) and off (removes every
// matching entry). A preset is checked when all its mounts have an entry in the target.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agents/agent_profile.h"
#include "editor/editor_state.h"
#include "tomldoc/document.h"

namespace kiv::editor {

/// One mount of a preset: an agent's home path (host path as written in the configuration,
/// "~/…"; the path in the sandbox; kind "file" or "dir").
using PresetMount = HomeMount;

/// An agent's home files.
struct AgentHomePreset {
  std::string_view name;
  std::span<const PresetMount> mounts;
};

/// The agents' homes as the profile table gives them, in its order.
consteval std::array<AgentHomePreset, AGENT_PRESET_COUNT> agent_home_presets() {
  std::array<AgentHomePreset, AGENT_PRESET_COUNT> presets{};
  std::size_t next = 0;
  for (const AgentProfile& profile : AGENT_PROFILES) {
    if (!profile.home_mounts.empty()) presets[next++] = AgentHomePreset{profile.title, profile.home_mounts};
  }
  return presets;
}

/// The presets in row order; the index is the preset index of the checked flags and the
/// presence list.
inline constexpr std::array<AgentHomePreset, AGENT_PRESET_COUNT> AGENT_HOME_PRESETS = agent_home_presets();

/// The indices of the presets whose name or a host path contains the filter query (all for
/// an empty query), in preset order; container paths are not searched.
std::vector<std::size_t> visible_agent_presets(const ConfigEditorApp& app);

/// Whether a table of `array_of_tables` holds `mount`'s host and container as strings
/// (exact bytes; `kind` and other keys are not looked at).
bool agent_mount_matches(const tomldoc::Item& array_of_tables, const PresetMount& mount);

/// Per preset: whether `document`'s `agent_mount` is an array of tables with an entry for
/// every mount of the preset.
std::array<bool, AGENT_PRESET_COUNT> agent_home_checked_flags(const tomldoc::Document& document);

/// Space on a preset row: a checked preset loses every matching entry, an unchecked one
/// gets the entries it lacks appended (host, container, kind); the document becomes dirty
/// and the rows stale when something changed. Refused with a warning in the merged view, and
/// with an error status when the target's `agent_mount` is not an array of tables. An index
/// past the presets does nothing.
void toggle_agent_home(ConfigEditorApp& app, std::size_t preset);

/// How many of the preset's host paths exist (links followed; a broken link is missing),
/// "~/" expanded under `home` (tested as written without one).
PresetPresence probe_agent_home_presence(const AgentHomePreset& preset,
                                         const std::optional<std::filesystem::path>& home);
/// The same under the user's home directory.
PresetPresence probe_agent_home_presence(const AgentHomePreset& preset);

}  // namespace kiv::editor
