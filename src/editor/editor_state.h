#pragma once

// The configuration editor's state and the types its parts share: the section table, the
// modes and dialogs, the status line, the per-section row cache, the field and form types.
// Key handling, rendering, forms, presets and suggestions all work on `ConfigEditorApp`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_profile.h"
#include "config/config_schema.h"
#include "editor/editor_documents.h"
#include "terminal/status.h"
#include "terminal/text_input.h"

namespace kiv {
struct Config;
struct DoctorReport;
}  // namespace kiv

namespace kiv::editor {

/// One section of the sidebar.
struct SectionSpec {
  std::string_view title;
  std::string_view key;
  /// A list of entries rather than one table, as the configuration's schema says.
  bool is_array() const { return is_array_section(key); }
};

inline constexpr std::size_t SECTION_COUNT = 12;
/// The sections in sidebar order; an index into this table is the section index.
inline constexpr std::array<SectionSpec, SECTION_COUNT> SECTIONS = {{
    {"Sandbox", "sandbox"},
    {"Agent Homes", "agent_mount"},
    {"Mounts", "mount"},
    {"Tools", "tool"},
    {"Secrets", "secret"},
    {"Browser", "browser"},
    {"Auth Proxy", "auth_proxy"},
    {"Host UI", "host_ui"},
    {"Clipboard", "clipboard"},
    {"Desktop Passthrough", "desktop_passthrough"},
    {"PSP", "psp"},
    {"Update", "update"},
}};
/// The Agent Homes section, edited through its presets.
inline constexpr std::size_t AGENT_HOMES_SECTION = 1;
/// One preset per agent that has a home.
inline constexpr std::size_t AGENT_PRESET_COUNT = AGENTS_WITH_HOMES;

/// How a single-table field's value is typed.
struct FieldKind {
  enum class Type { Text, Bool, Choice, Integer, List };
  Type type = Type::Text;
  std::span<const std::string_view> options = {};  ///< Choice
  std::uint64_t min = 0;                            ///< Integer, inclusive
  std::uint64_t max = 0;                            ///< Integer, inclusive
};

/// How an entry-form field is edited; a Bool field's text is "true" or "false".
struct FormFieldKind {
  enum class Type { Text, Choice, Bool };
  Type type = Type::Text;
  std::span<const std::string_view> options = {};  ///< Choice
};

/// One labelled input of an entry form.
struct FormField {
  FormFieldKind kind;
  terminal::TextInputState input;
  std::string_view label;
  std::string_view key;  ///< the TOML key it reads and writes
  bool required = false;
};

/// How many host paths of an agent-home preset exist.
struct PresetPresence {
  enum class Type { Missing, Exists, Partial };
  Type type = Type::Missing;
  std::size_t found = 0;
  std::size_t total = 0;
};
/// "missing", "exists" or "{found}/{total} exist".
std::string format_preset_presence(const PresetPresence& presence);

using terminal::Status;
using terminal::StatusLevel;

enum class EditorFocus { Sidebar, Main };

/// An entry form adds a new entry or edits the entry at `index` of the target's array.
struct EntryFormKind {
  bool add = true;
  std::size_t index = 0;  ///< Edit only
};

struct NormalMode {};
struct FilterMode {
  terminal::TextInputState input;
};
struct EditValueMode {
  FieldKind kind;
  terminal::TextInputState input;
  std::string section;
  std::string key;
  /// The input's text when editing began; committing it unchanged leaves the value alone.
  std::string start_text;
};
struct EntryFormMode {
  EntryFormKind kind;
  std::vector<FormField> fields;
  std::string section;
  std::size_t focus = 0;
  std::size_t label_width = 0;
};
struct ConfirmDeleteMode {
  std::string section;
  std::size_t index = 0;
};
/// What the keyboard edits.
using EditorMode = std::variant<NormalMode, FilterMode, EditValueMode, EntryFormMode, ConfirmDeleteMode>;

struct NoOverlay {};
struct ValidationErrorOverlay {
  std::string message;
};
struct UnsavedChangesOverlay {};
struct CreateLocalOverlay {};
/// The dialog shown over the screen.
using EditorOverlay = std::variant<NoOverlay, ValidationErrorOverlay, UnsavedChangesOverlay, CreateLocalOverlay>;

/// One entry of an array section.
struct EntryRow {
  std::string label;
  std::size_t index = 0;  ///< in the array of the document shown when the rows were built
  std::optional<EditTarget> layer;  ///< merged view only
};

/// One key of a single-table section.
struct FieldRow {
  std::string key;
  std::string value_text;
  bool is_set = false;
  bool known = false;
  std::optional<ValueOrigin> origin;  ///< merged view only
};

struct StaleRows {};
struct EntryRows {
  std::vector<EntryRow> rows;
};
struct FieldRows {
  std::vector<FieldRow> rows;
  std::size_t key_width = 0;  ///< bytes of the longest key over all rows
};
/// A section's cached rows; never read while stale.
using SectionRows = std::variant<StaleRows, EntryRows, FieldRows>;

/// The editor's whole state.
struct ConfigEditorApp {
  EditorMode mode = NormalMode{};
  ConfigDocuments docs;
  std::string filter;
  std::array<SectionRows, SECTION_COUNT> row_cache{};
  std::array<bool, AGENT_PRESET_COUNT> agent_home_checked{};
  std::array<PresetPresence, AGENT_PRESET_COUNT> preset_presence{};
  std::optional<Status> status;
  std::optional<std::vector<std::string>> path_executables;
  std::optional<std::vector<std::string>> host_paths;
  std::optional<std::string> suggestion;
  EditorOverlay overlay = NoOverlay{};
  std::size_t selected_section = 0;
  std::size_t selected_row = 0;
  /// The first row the main panel shows; the renderer moves it to keep the selected row in view.
  std::size_t row_offset = 0;
  bool running = true;
  EditorFocus focus = EditorFocus::Sidebar;
  bool help_visible = false;
  bool in_git_repo = false;
  /// Inside a repository whose overlay is used for nothing (`overlay_refusal`): why, in a few
  /// words. Only the global file is edited then.
  std::optional<std::string> overlay_refusal;
  bool quit_after_overlay = false;
  /// Ctrl-Z was pressed over edits not saved yet and the user was told they go: Ctrl-Z as the
  /// very next key restores. Any other key first takes the word back.
  bool undo_drops_unsaved_edits = false;
  /// Lent by the terminal loop for a step that blocks it (the silent doctor): draws one frame
  /// of the state as it is now, runs `step`, then puts the editor's terminal modes back (a
  /// child program may have reached the terminal) and repaints every cell at the next frame.
  /// Empty outside a terminal loop: the step just runs.
  std::function<void(const std::function<void()>& step)> run_blocking_step;
  /// Runs the doctor's checks silently into the report after a save or undo; empty means the
  /// real checks (tests put a stand-in here).
  std::function<void(DoctorReport&, const Config&)> doctor;
};

/// Replaces the status line with `text` as information.
void set_status_message(ConfigEditorApp& app, std::string text);
/// Replaces the status line.
void set_status(ConfigEditorApp& app, std::string text, StatusLevel kind);
/// Marks every section's rows stale (after any change of a document, the target or the view).
void invalidate_section_cache(ConfigEditorApp& app);

/// The filter query: the live filter input in filter mode, else the committed filter;
/// trimmed and ASCII lower-cased.
std::string filter_query(const ConfigEditorApp& app);
/// The indices of the sections whose title or key contains the query, in table order.
std::vector<std::size_t> visible_sections(const ConfigEditorApp& app);
/// The rows of section `index` that pass the filter (the cache must not be stale).
SectionRows section_rows(const ConfigEditorApp& app, std::size_t index);

}  // namespace kiv::editor
