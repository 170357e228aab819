/*
 * Applies the filter to sections and rows and holds the small status and cache setters. Filtering
 * happens on each read and yields copies, so typing a query never alters row_cache; only a changed
 * document, target or view calls for invalidation.
 */
#include "editor/editor_state.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kiv::editor {
namespace {

// Lower-cases the text alone: the query must already be lower-case, as filter_query returns it.
bool contains(std::string_view text, std::string_view query) {
  return ascii_lowercase(text).find(query) != std::string::npos;
}

}  // namespace

std::string format_preset_presence(const PresetPresence& presence) {
  switch (presence.type) {
    case PresetPresence::Type::Missing: return "missing";
    case PresetPresence::Type::Exists: return "exists";
    case PresetPresence::Type::Partial: return fmt::format("{}/{} exist", presence.found, presence.total);
  }
  return "";
}

void set_status_message(ConfigEditorApp& app, std::string text) { set_status(app, std::move(text), StatusLevel::Info); }

void set_status(ConfigEditorApp& app, std::string text, StatusLevel level) {
  app.status = Status{std::move(text), level};
}

void invalidate_section_cache(ConfigEditorApp& app) {
  for (SectionRows& rows : app.row_cache) rows = StaleRows{};
}

std::string filter_query(const ConfigEditorApp& app) {
  std::string_view text = app.filter;
  if (const auto* filter = std::get_if<FilterMode>(&app.mode)) text = filter->input.text();
  return ascii_lowercase(trim_ascii_whitespace(text));
}

std::vector<std::size_t> visible_sections(const ConfigEditorApp& app) {
  const std::string query = filter_query(app);
  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < SECTIONS.size(); ++i) {
    // Matching the key as well means "mount" finds Agent Homes (agent_mount) and Mounts, giving
    // indices 1 and 2.
    if (query.empty() || contains(SECTIONS[i].title, query) || contains(SECTIONS[i].key, query)) visible.push_back(i);
  }
  return visible;
}

SectionRows section_rows(const ConfigEditorApp& app, std::size_t index) {
  const SectionRows& cached = app.row_cache.at(index);
  const std::string query = filter_query(app);
  if (query.empty()) return cached;
  if (const auto* entries = std::get_if<EntryRows>(&cached)) {
    EntryRows kept;
    for (const EntryRow& row : entries->rows) {
      // The copied row keeps its index, which still points into the unfiltered array.
      if (contains(row.label, query)) kept.rows.push_back(row);
    }
    return kept;
  }
  if (const auto* fields = std::get_if<FieldRows>(&cached)) {
    FieldRows kept;
    // The width of the full list is kept, even if the longest key is filtered out.
    kept.key_width = fields->key_width;
    for (const FieldRow& row : fields->rows) {
      if (contains(row.key, query) || contains(row.value_text, query)) kept.rows.push_back(row);
    }
    return kept;
  }
  // Stale rows come back as they are, whatever the query.
  return cached;
}

}  // namespace kiv::editor
