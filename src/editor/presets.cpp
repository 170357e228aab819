/*
 * Compares preset mounts with the `agent_mount` tables of a configuration document and edits those
 * tables. Whether a preset is checked is worked out from the document each time, by the host and
 * container of its mounts. Toggling makes that comparison first, lets it choose between removing
 * and appending, then marks the document dirty and the cached rows stale. The presence probe
 * ignores the document and asks the file system. Indices left after filtering are still positions
 * in `AGENT_HOME_PRESETS`, not row numbers.
 */
#include "editor/presets.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "config/mount_spec.h"
#include "util/paths.h"
#include "util/text.h"

namespace kiv::editor {

namespace {

constexpr std::string_view AGENT_MOUNT = "agent_mount";

// A missing key, a table or a value of another type counts as unequal, so an entry with `host = 3`
// matches no preset.
bool string_equals(const tomldoc::Item& table, std::string_view key, std::string_view expected) {
  auto item = table.get(key);
  return item && item->is_value() && item->value.is_string() && item->value.string_value == expected;
}

bool table_matches(const tomldoc::Item& table, const PresetMount& mount) {
  return string_equals(table, "host", mount.host) && string_equals(table, "container", mount.container);
}

// Each mount may be matched by a different table, in any order. `all_of` is true for an empty
// mount list, so a preset without mounts would show as checked.
bool preset_checked(const std::optional<tomldoc::Item>& array, const AgentHomePreset& preset) {
  if (!array || !array->is_array_of_tables()) return false;
  return std::all_of(preset.mounts.begin(), preset.mounts.end(),
                     [&](const PresetMount& mount) { return agent_mount_matches(*array, mount); });
}

tomldoc::Item mount_table(const PresetMount& mount) {
  tomldoc::Item table = tomldoc::Item::table();
  table.set("host", tomldoc::Item::of(tomldoc::Value::string(mount.host)));
  table.set("container", tomldoc::Item::of(tomldoc::Value::string(mount.container)));
  table.set("kind", tomldoc::Item::of(
                        tomldoc::Value::string(format_mount_kind(mount.is_file ? MountKind::file : MountKind::dir))));
  return table;
}

}  // namespace

std::vector<std::size_t> visible_agent_presets(const ConfigEditorApp& app) {
  const std::string query = filter_query(app);
  std::vector<std::size_t> visible;
  for (std::size_t index = 0; index < AGENT_HOME_PRESETS.size(); ++index) {
    const AgentHomePreset& preset = AGENT_HOME_PRESETS[index];
    // The name and hosts are lowercased but the query is not, so it has to arrive in lowercase to
    // match.
    bool shown = query.empty() || ascii_lowercase(preset.name).find(query) != std::string::npos ||
                 std::any_of(preset.mounts.begin(), preset.mounts.end(), [&](const PresetMount& mount) {
                   return ascii_lowercase(mount.host).find(query) != std::string::npos;
                 });
    if (shown) visible.push_back(index);
  }
  return visible;
}

bool agent_mount_matches(const tomldoc::Item& array_of_tables, const PresetMount& mount) {
  if (!array_of_tables.is_array_of_tables()) return false;
  return std::any_of(array_of_tables.tables.begin(), array_of_tables.tables.end(),
                     [&](const tomldoc::Item& table) { return table_matches(table, mount); });
}

std::array<bool, AGENT_PRESET_COUNT> agent_home_checked_flags(const tomldoc::Document& document) {
  std::array<bool, AGENT_PRESET_COUNT> checked{};
  const std::optional<tomldoc::Item> array = document.get({std::string(AGENT_MOUNT)});
  for (std::size_t index = 0; index < AGENT_HOME_PRESETS.size(); ++index)
    checked[index] = preset_checked(array, AGENT_HOME_PRESETS[index]);
  return checked;
}

void toggle_agent_home(ConfigEditorApp& app, std::size_t preset_index) {
  if (app.docs.view == EditorView::Merged) {
    set_status(app, "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.",
               StatusLevel::Warning);
    return;
  }
  if (preset_index >= AGENT_HOME_PRESETS.size()) return;
  const AgentHomePreset& preset = AGENT_HOME_PRESETS[preset_index];
  tomldoc::Document& document = app.docs.target_doc();
  const tomldoc::Path array_path = {std::string(AGENT_MOUNT)};
  const std::optional<tomldoc::Item> array = document.get(array_path);
  if (array && !array->is_array_of_tables()) {
    // Entries written another way (an inline array, say) are the user's to rewrite; replacing
    // them here would lose them.
    set_status(app, "agent_mount is not an array of tables in this file; edit it there by hand.", StatusLevel::Error);
    return;
  }

  bool changed = false;
  if (preset_checked(array, preset)) {
    std::vector<std::size_t> matching;
    for (std::size_t index = 0; index < array->tables.size(); ++index) {
      const tomldoc::Item& table = array->tables[index];
      // One matching mount is enough, so repeated entries go too, as do those with another `kind`
      // or extra keys.
      if (std::any_of(preset.mounts.begin(), preset.mounts.end(),
                      [&](const PresetMount& mount) { return table_matches(table, mount); })) {
        matching.push_back(index);
      }
    }
    // Removal runs back to front because it shifts later tables: with matches 1 and 3, taking out
    // 1 first would move the other to 2. The call stands left of `||` so that it still runs once
    // `changed` is true.
    for (auto index = matching.rbegin(); index != matching.rend(); ++index)
      changed = document.remove_table(array_path, *index) || changed;
  } else {
    for (const PresetMount& mount : preset.mounts) {
      // Completes a partly present preset: with one of three mounts already there, two are
      // appended.
      if (array && agent_mount_matches(*array, mount)) continue;
      if (document.append_table(array_path, mount_table(mount))) changed = true;
    }
  }
  if (changed) {
    app.docs.target_dirty() = true;
    invalidate_section_cache(app);
  }
}

PresetPresence probe_agent_home_presence(const AgentHomePreset& preset,
                                         const std::optional<std::filesystem::path>& home) {
  std::size_t found = 0;
  for (const PresetMount& mount : preset.mounts) {
    std::filesystem::path path(std::string(mount.host));
    // The slash must go along with the tilde: "/.aws" would be an absolute path, and `/` would
    // then discard `home`.
    if (mount.host.size() >= 2 && mount.host.starts_with("~/") && home)
      path = *home / std::string(mount.host.substr(2));
    struct stat status {};
    // Any failure of `stat`, such as a denied parent directory, counts as not found.
    if (stat(path.c_str(), &status) == 0) ++found;
  }
  PresetPresence presence;
  presence.found = found;
  presence.total = preset.mounts.size();
  // Tested before the zero case, so 0 of 0 gives Exists; 1 of 2 falls through to Partial.
  if (found == preset.mounts.size()) {
    presence.type = PresetPresence::Type::Exists;
  } else if (found == 0) {
    presence.type = PresetPresence::Type::Missing;
  } else {
    presence.type = PresetPresence::Type::Partial;
  }
  return presence;
}

PresetPresence probe_agent_home_presence(const AgentHomePreset& preset) {
  return probe_agent_home_presence(preset, home_dir());
}

}  // namespace kiv::editor
