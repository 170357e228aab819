#pragma once

// The configuration editor's two documents: the global configuration and the repository's
// overlay `.kiv/config.toml`, both kept with their layout (comments, order and keys the
// editor does not know survive every edit). Which of the two receives edits and is written
// by a save (the target), what the editor shows (the target alone or the overlay laid over
// the global file), where a merged value comes from, and the file operations: load, save
// with a backup copy first, restore from that backup, create the overlay.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_write.h"
#include "tomldoc/document.h"
#include "util/error.h"

namespace kiv::editor {

/// The document edits go into and a save writes.
enum class EditTarget { Global, Local };

/// What the editor shows: the target document alone, or the merged preview.
enum class EditorView { Raw, Merged };

/// The layer a value of the merged view comes from.
enum class ValueOrigin { Global, Local, LocalOverGlobal };

/// " [G]", " [L]" or " [L>G]".
std::string_view origin_marker(ValueOrigin origin);

/// Both documents with their paths, the target, the view and, per file, whether it has edits
/// not saved yet.
struct ConfigDocuments {
  tomldoc::Document global_doc;
  tomldoc::Document local_doc;
  std::filesystem::path global_path;
  /// How the header names the global file: the default path as users know it, or the path a
  /// `--config` named instead.
  std::string global_label = "~/.config/kiv/config.toml";
  std::filesystem::path local_path;
  /// The repository's top level as it was opened when the editor started: every overlay
  /// operation happens beneath it (empty: opened by its path each time).
  std::shared_ptr<const UniqueFd> local_root;
  bool local_exists = false;  ///< the overlay file exists on disk
  EditTarget target = EditTarget::Global;
  EditorView view = EditorView::Raw;
  /// Each file's mark of edits not saved yet. Edits go into the target's document and a save
  /// writes the target's file, so each mark is set and cleared with its own file only: a
  /// switch of the target leaves both as they are.
  bool global_dirty = false;
  bool local_dirty = false;
  /// What each file held when the editor last read or wrote it: a save over a file that
  /// another program changed since then stops and asks.
  ContentDigest global_digest;
  ContentDigest local_digest;
  /// The target whose last save stopped because the file had changed: the next save of it
  /// overwrites.
  std::optional<EditTarget> overwrite_confirmed;
  /// The same for a restore from the backup.
  std::optional<EditTarget> restore_confirmed;

  /// The document of `target`.
  tomldoc::Document& target_doc() { return target == EditTarget::Global ? global_doc : local_doc; }
  const tomldoc::Document& target_doc() const { return target == EditTarget::Global ? global_doc : local_doc; }
  /// The file of `target`.
  const std::filesystem::path& target_path() const { return target == EditTarget::Global ? global_path : local_path; }
  /// The mark of edits not saved yet of the file `which`.
  bool& dirty(EditTarget which) { return which == EditTarget::Global ? global_dirty : local_dirty; }
  bool dirty(EditTarget which) const { return which == EditTarget::Global ? global_dirty : local_dirty; }
  /// The mark of `target`'s file.
  bool& target_dirty() { return dirty(target); }
  bool target_dirty() const { return dirty(target); }
  /// Whether either file has edits not saved yet.
  bool has_unsaved_edits() const { return global_dirty || local_dirty; }
};

/// Reads and parses the global file (which must exist) and, inside a repository (a `local`
/// overlay given, with the repository's top level it lies beneath), the overlay: an empty
/// document when there is no file. The first read or parse failure is the error, its message
/// naming the file.
Result<ConfigDocuments> load_config_documents(const std::filesystem::path& global_path,
                                              const std::optional<ConfigFile>& local);

/// Whether there is an overlay layer: the file exists, or the draft has a key.
bool has_local_layer(const ConfigDocuments& docs);

/// The global document with the overlay laid over it by the loader's own layering rule
/// (`merge_toml_documents`), so the view shows what a run loads: the entries of the array
/// sections appended after the global ones, tables merged key by key, everything else
/// replaced. The documents are not changed.
tomldoc::Document build_merged_document(const ConfigDocuments& docs);

/// Which layer gives `[section].key` in the merged view.
ValueOrigin classify_value_origin(const ConfigDocuments& docs, std::string_view section, std::string_view key);

/// Writes the overlay draft to `local_path` when the file does not exist yet (and did not
/// appear since the editor looked); the draft's edits are then saved (`local_dirty` cleared).
Result<void> create_local_config_file(ConfigDocuments& docs);

/// What a successful `save_target_document` did to the file.
enum class SaveWrite {
  Written,    ///< the file (and its backup) was written
  Unchanged,  ///< the file already held the text: nothing was written, the backup is as it was
};

/// Writes the target document through the configuration writer, with a backup of the file
/// first; a file that already holds the document's text is left alone with its backup
/// (`Unchanged`), so that a second save never turns the backup into a copy of the file.
/// Unless `overwrite_confirmed` names the target, the file must still hold what the editor
/// last read or wrote: otherwise nothing is written, the error is `ChangedOnDisk` and
/// `overwrite_confirmed` names the target, so that the next save overwrites. Clears the
/// target's mark of unsaved edits (the other file's stays); any other failure changes nothing
/// in memory.
ConfigWriteResult<SaveWrite> save_target_document(ConfigDocuments& docs);

/// What a restore does with edits in memory that no save has written yet.
enum class UnsavedEdits {
  Keep,  ///< a restore stops before them (`HasUnsavedEdits`), so the user is asked first
  Drop,  ///< the user was told and pressed again: they go
};

/// What `restore_target_from_backup` came to.
enum class RestoreOutcome {
  /// The file holds the backup's text; it held no other text before (no file, or the same
  /// bytes), so there was nothing to keep.
  Restored,
  /// The file's previous bytes are kept in a numbered copy beside it ("<name>.replaced-<n>",
  /// `Restored::kept_copy`) and are now the backup as well, so that the next restore brings
  /// them back.
  RestoredKeepingReplaced,
  /// The same over a file another program had changed, after `ChangedOnDisk`: those are the
  /// bytes kept.
  RestoredOverChange,
  NoBackup,         ///< there is no backup (a linked backup counts as none); nothing changed
  ChangedOnDisk,    ///< another program changed the file since the editor read it; nothing changed
  HasUnsavedEdits,  ///< edits not saved yet would be dropped; nothing changed
};

/// A restore's outcome, with the copy that keeps what it replaced.
struct Restored {
  RestoreOutcome outcome = RestoreOutcome::Restored;
  /// For `RestoredKeepingReplaced` and `RestoredOverChange`: the copy that holds the file's
  /// previous bytes, made by this restore or an earlier copy that already held them.
  std::optional<std::filesystem::path> kept_copy;
};

/// Puts the backup back: writes its bytes over the target file, then replaces the target
/// document. A restore never loses the file it replaces: those bytes go to a numbered
/// `.replaced` copy that nothing writes over (`ConfigCopyKind::replaced`; an earlier copy
/// holding the same bytes serves instead) and to the backup (the two swap places), so a second
/// restore undoes the first and every version stays on disk. It stops, changing nothing, in
/// this order:
/// - unless `restore_confirmed` names the target, when the file no longer holds what the
///   editor last read or wrote (`ChangedOnDisk`; `restore_confirmed` then names the target,
///   so that the next restore goes ahead);
/// - with `unsaved` `Keep`, when the target's document holds edits not saved yet
///   (`HasUnsavedEdits`; the other file's edits are not the restore's to drop).
/// A backup that cannot be read or parsed, or a failed write, is an error and changes nothing
/// in memory.
Result<Restored> restore_target_from_backup(ConfigDocuments& docs, UnsavedEdits unsaved = UnsavedEdits::Keep);

}  // namespace kiv::editor
