#pragma once

// Saving in the editor: back up and write the target file, load the configuration as a run
// would and report whether it is valid, then run the doctor silently and show its counts.
// Undo puts the backup back and checks again.

#include <functional>
#include <string_view>

#include "doctor/doctor_report.h"
#include "editor/editor_state.h"

namespace kiv::editor {

/// What a save came to.
enum class SaveOutcome { Valid = 0, Invalid = 1, Failed = 2 };

/// Writes the target document of `docs` (with its backup) and clears `dirty`, or says why
/// nothing was written. The real one is `save_target_document`; tests observe saves here.
using SaveConfigTarget = std::function<ConfigWriteResult<SaveWrite>(ConfigDocuments& docs)>;

/// Ctrl-S: writes the target through `save`, validates what is on disk (the global file
/// alone, or layered with the overlay for the local target), runs the silent doctor when it
/// is valid. An invalid result opens the validation dialog. When the file already held the
/// text, the status begins "No changes to save." and the checks run all the same. When the
/// doctor's repair replaced an edited build file (`DoctorReport::kept_copies`), the status
/// ends by naming the copy that keeps it.
SaveOutcome save_and_validate(ConfigEditorApp& app, const SaveConfigTarget& save);

/// Ctrl-Z: restores the target from its backup and validates again (no dialog). The file it
/// replaces is kept (`restore_target_from_backup`) and the status names the copy. Over a file
/// that another program changed since the editor read it, and over edits not saved yet, the
/// first press only says what would go and the next one restores.
void undo_from_backup(ConfigEditorApp& app);

/// The hold of a Ctrl-Z over edits not saved yet.
inline constexpr std::string_view UNDO_DROPS_UNSAVED_EDITS =
    "unsaved changes are dropped and the file goes back to its backup: press Ctrl-Z again";

/// Sets the status to `message` followed by the doctor's counts.
void report_doctor_summary(ConfigEditorApp& app, std::string_view message, const DoctorReport& report);

/// The suffix of the status line when the overlay was left out of the doctor's run.
inline constexpr std::string_view UNTRUSTED_OVERLAY_NOTE =
    " (repository overlay not trusted: doctor checked the global configuration only)";

/// Whether the silent doctor may use the overlay: the trust store's read-only answer for the
/// editor's own overlay text (`overlay_trust_of_text`, the run's rule), true only when a run
/// would merge that text without asking.
bool overlay_trusted_for_doctor(const ConfigDocuments& docs);

}  // namespace kiv::editor
