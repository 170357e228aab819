#include "editor/editor_save.h"

#include <utility>

#include <fmt/format.h>

#include "config/config_write.h"
#include "config/load.h"
#include "config/repo_overlay_trust.h"
#include "doctor/doctor_checks.h"
#include "util/display_text.h"
#include "util/file_io.h"

namespace kiv::editor {
namespace {

ConfigResult<Config> validate_target(const ConfigDocuments& docs) {
  if (docs.target == EditTarget::Global) return validate_config_file(docs.global_path);
  if (!docs.local_exists) return load_layered_config(docs.global_path, std::nullopt);
  // The overlay's bytes as the save or the undo just wrote them (the document renders them
  // exactly), rather than a second read of a file the sandbox can swap meanwhile.
  return load_layered_config(docs.global_path, RepoOverlay{docs.local_path, docs.local_doc.render()});
}

std::string kept_copies_note(const std::vector<std::filesystem::path>& copies) {
  std::string names;
  for (const std::filesystem::path& copy : copies) {
    if (!names.empty()) names += ", ";
    names += escaped_path(copy);
  }
  return copies.size() == 1
             ? fmt::format(" The image build files were refreshed: the edited one kiv replaced is kept as {}.", names)
             : fmt::format(" The image build files were refreshed: the edited ones kiv replaced are kept as {}.",
                           names);
}

// Runs the doctor silently and reports. For the local target the doctor (which repairs files
// it finds) is driven by the overlay only when the user trusted it; otherwise it checks the
// global configuration alone and the status says so.
void run_silent_doctor(ConfigEditorApp& app, const Config& validated, std::string_view message) {
  std::string text(message);
  std::optional<Config> global_only;
  const Config* config = &validated;
  bool untrusted = false;
  if (app.docs.target == EditTarget::Local && app.docs.local_exists && !overlay_trusted_for_doctor(app.docs)) {
    untrusted = true;
    auto global = validate_config_file(app.docs.global_path);
    if (!global) {
      set_status(app, fmt::format("{} Doctor not run: {}{}", text, global.error().display(), UNTRUSTED_OVERLAY_NOTE),
                 StatusLevel::Warning);
      return;
    }
    global_only = std::move(*global);
    config = &*global_only;
  }
  // The checks start child programs and block the loop: the user sees that they run. Each
  // child starts without our terminal; the loop puts its modes back all the same.
  set_status(app, "Validating\u2026", StatusLevel::Info);
  DoctorReport report;
  auto run_checks = [&] {
    if (app.doctor) {
      app.doctor(report, *config);
    } else {
      run_doctor_checks(report, *config);
    }
  };
  if (app.run_blocking_step) {
    app.run_blocking_step(run_checks);
  } else {
    run_checks();
  }
  report_doctor_summary(app, text, report);
  if (untrusted && app.status) app.status->text += UNTRUSTED_OVERLAY_NOTE;
  // The counts alone would hide where an edit the refresh replaced went.
  if (!report.kept_copies.empty() && app.status) app.status->text += kept_copies_note(report.kept_copies);
}

}  // namespace

bool overlay_trusted_for_doctor(const ConfigDocuments& docs) {
  // The editor never asks and never records: what a run would merge without asking. The
  // doctor is driven by the editor's own text, so that text is what must be trusted, not
  // whatever the sandbox left at the overlay's path since the save.
  Warnings unused;
  auto trust =
      overlay_trust_of_text(docs.local_path, docs.global_path, trust_store_path(), docs.local_doc.render(), unused);
  return trust && *trust && (*trust)->trusted();
}

void report_doctor_summary(ConfigEditorApp& app, std::string_view message, const DoctorReport& report) {
  if (report.failures > 0) {
    set_status(app, fmt::format("{} Doctor: {} warnings, {} failures.", message, report.warnings, report.failures),
               StatusLevel::Warning);
  } else if (report.warnings == 0) {
    set_status(app, fmt::format("{} Doctor: all checks passed.", message), StatusLevel::Success);
  } else {
    set_status(app, fmt::format("{} Doctor: {} warnings.", message, report.warnings), StatusLevel::Warning);
  }
}

SaveOutcome save_and_validate(ConfigEditorApp& app, const SaveConfigTarget& save) {
  const bool local_existed = app.docs.local_exists;
  const EditTarget target = app.docs.target;
  auto saved = save(app.docs);
  if (!saved) {
    if (saved.error().kind == ConfigWriteError::Kind::ChangedOnDisk) {
      set_status(app,
                 fmt::format("Not saved: {} was changed by another program since the editor read it. Press Ctrl-S "
                             "again to overwrite it (its backup then keeps that version).",
                             escaped_path(saved.error().path)),
                 StatusLevel::Warning);
    } else {
      set_status(app, fmt::format("Save failed: {}", saved.error().display()), StatusLevel::Error);
    }
    return SaveOutcome::Failed;
  }
  const bool unchanged = *saved == SaveWrite::Unchanged;
  auto validated = validate_target(app.docs);
  if (!validated) {
    const std::string message = validated.error().display();
    app.overlay = ValidationErrorOverlay{message};
    std::string status;
    if (unchanged) {
      status = target == EditTarget::Local ? fmt::format("No changes to save. Layered validation error: {}", message)
                                           : fmt::format("No changes to save. Validation error: {}", message);
    } else {
      status = target == EditTarget::Local ? fmt::format("Saved with layered validation error: {}", message)
                                           : fmt::format("Saved with validation error: {}", message);
    }
    set_status(app, std::move(status), StatusLevel::Error);
    invalidate_section_cache(app);
    return SaveOutcome::Invalid;
  }
  std::string_view message = "Saved. Validation passed.";
  if (unchanged) {
    message = target == EditTarget::Local ? "No changes to save. Layered validation passed."
                                          : "No changes to save. Validation passed.";
  } else if (target == EditTarget::Local) {
    message = local_existed ? "Saved. Layered validation passed."
                            : "Saved. Created .kiv/config.toml and layered validation passed.";
  }
  run_silent_doctor(app, *validated, message);
  invalidate_section_cache(app);
  return SaveOutcome::Valid;
}

void undo_from_backup(ConfigEditorApp& app) {
  const UnsavedEdits unsaved =
      std::exchange(app.undo_drops_unsaved_edits, false) ? UnsavedEdits::Drop : UnsavedEdits::Keep;
  auto restored = restore_target_from_backup(app.docs, unsaved);
  if (!restored) {
    set_status(app, fmt::format("Undo failed: {}", restored.error().display()), StatusLevel::Error);
    return;
  }
  switch (restored->outcome) {
    case RestoreOutcome::NoBackup: set_status(app, "No backup available.", StatusLevel::Warning); return;
    case RestoreOutcome::ChangedOnDisk:
      set_status(app,
                 fmt::format("Not restored: {} was changed by another program since the editor read it. Press "
                             "Ctrl-Z again to replace it with the backup (that version is then kept beside it as "
                             "{}-<n>).",
                             escaped_path(app.docs.target_path()),
                             escaped_path(config_copy_base(app.docs.target_path(), ConfigCopyKind::replaced))),
                 StatusLevel::Warning);
      return;
    case RestoreOutcome::HasUnsavedEdits:
      app.undo_drops_unsaved_edits = true;
      set_status(app, std::string(UNDO_DROPS_UNSAVED_EDITS), StatusLevel::Warning);
      return;
    case RestoreOutcome::Restored:
    case RestoreOutcome::RestoredKeepingReplaced:
    case RestoreOutcome::RestoredOverChange: break;
  }
  app.selected_row = 0;
  invalidate_section_cache(app);
  std::string message = "Restored from backup";
  const std::string kept_copy = restored->kept_copy ? escaped_path(*restored->kept_copy) : std::string();
  if (restored->outcome == RestoreOutcome::RestoredKeepingReplaced) {
    message += fmt::format(" (the file it replaced is kept as {} and is now the backup: Ctrl-Z again brings it back)",
                           kept_copy);
  } else if (restored->outcome == RestoreOutcome::RestoredOverChange) {
    message += fmt::format(
        " (the other program's version is kept as {} and is now the backup: Ctrl-Z again brings it back)", kept_copy);
  }
  auto validated = validate_target(app.docs);
  if (!validated) {
    set_status(app, fmt::format("{}, but validation still fails: {}", message, validated.error().display()),
               StatusLevel::Warning);
    return;
  }
  message += app.docs.target == EditTarget::Local ? ". Layered validation passed." : ". Validation passed.";
  run_silent_doctor(app, *validated, message);
}

}  // namespace kiv::editor
