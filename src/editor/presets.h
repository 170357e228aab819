#pragma once

// The Agent Homes section: five fixed presets, one per agent, each a set of `agent_mount`
// entries that Space switches on (appends the missing entries) and off (removes every
// matching entry). A preset is checked when all its mounts have an entry in the target.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "editor/editor_state.h"
#include "tomldoc/document.h"

namespace kiv::editor {

/// One mount of a preset: the host path as written in the configuration ("~/…"), the path
/// in the sandbox, and whether it is a file (kind "file") or a directory (kind "dir").
struct PresetMount {
  std::string_view host;
  std::string_view container;
  bool is_file = false;
};

/// An agent's home files.
struct AgentHomePreset {
  std::string_view name;
  std::span<const PresetMount> mounts;
};

namespace preset_mounts {
inline constexpr std::array<PresetMount, 2> CLAUDE = {{
    {"~/.claude.json", "/home/dev/.claude.json", true},
    {"~/.claude", "/home/dev/.claude", false},
}};
inline constexpr std::array<PresetMount, 1> CODEX = {{{"~/.codex", "/home/dev/.codex", false}}};
inline constexpr std::array<PresetMount, 1> PI = {{{"~/.pi", "/home/dev/.pi", false}}};
inline constexpr std::array<PresetMount, 1> OPENCODE = {{{"~/.config/opencode", "/home/dev/.config/opencode", false}}};
inline constexpr std::array<PresetMount, 1> GEMINI = {{{"~/.gemini", "/home/dev/.gemini", false}}};
}  // namespace preset_mounts

/// The presets in row order; the index is the preset index of the checked flags and the
/// presence list.
inline constexpr std::array<AgentHomePreset, AGENT_PRESET_COUNT> AGENT_HOME_PRESETS = {{
    {"Claude", preset_mounts::CLAUDE},
    {"Codex", preset_mounts::CODEX},
    {"Pi", preset_mounts::PI},
    {"Opencode", preset_mounts::OPENCODE},
    {"Gemini", preset_mounts::GEMINI},
}};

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
