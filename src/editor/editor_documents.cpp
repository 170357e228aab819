#include "editor/editor_documents.h"

#include <cerrno>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "config/layered_toml.h"
#include "util/display_text.h"

namespace kiv::editor {
namespace {

using tomldoc::Document;

ConfigFile global_file(const ConfigDocuments& docs) { return ConfigFile{docs.global_path, ConfigFileRole::Global}; }

ConfigFile overlay_file(const ConfigDocuments& docs) {
  return ConfigFile{docs.local_path, ConfigFileRole::Overlay, docs.local_root};
}

ConfigFile target_file(const ConfigDocuments& docs) {
  return docs.target == EditTarget::Global ? global_file(docs) : overlay_file(docs);
}

ContentDigest& target_digest(ConfigDocuments& docs) {
  return docs.target == EditTarget::Global ? docs.global_digest : docs.local_digest;
}

/// The target's file now holds `text`, written by this editor: whatever the user confirmed to
/// overwrite or restore over was about the bytes before, so neither confirmation carries over.
void note_written(ConfigDocuments& docs, const std::string& text) {
  target_digest(docs) = ContentDigest::of(text);
  docs.overwrite_confirmed.reset();
  docs.restore_confirmed.reset();
  if (docs.target == EditTarget::Local) docs.local_exists = true;
  docs.target_dirty() = false;
}

/// The file's document (nothing when there is no file) with the digest of what was read.
Result<std::optional<std::pair<Document, ContentDigest>>> read_document(const ConfigFile& file) {
  auto text = read_config_file(file);
  if (!text) return fail("failed to read {}: {}", escaped_path(text.error().path), text.error().reason.display());
  if (!*text) return std::optional<std::pair<Document, ContentDigest>>();
  auto parsed = Document::parse(**text);
  if (!parsed) return fail("{}: {}", escaped_path(file.path), parsed.error().display());
  return std::optional<std::pair<Document, ContentDigest>>(std::in_place, std::move(*parsed), ContentDigest::of(*text));
}

}  // namespace

std::string_view origin_marker(ValueOrigin origin) {
  switch (origin) {
    case ValueOrigin::Global: return " [G]";
    case ValueOrigin::Local: return " [L]";
    case ValueOrigin::LocalOverGlobal: return " [L>G]";
  }
  return "";
}

Result<ConfigDocuments> load_config_documents(const std::filesystem::path& global_path,
                                              const std::optional<ConfigFile>& local) {
  ConfigDocuments docs;
  docs.global_path = global_path;
  auto global = read_document(ConfigFile{global_path, ConfigFileRole::Global});
  if (!global) return std::unexpected(global.error());
  if (!*global) {
    return fail("failed to read {}: {}", escaped_path(global_path), os_error_text(ENOENT));
  }
  std::tie(docs.global_doc, docs.global_digest) = std::move(**global);
  // Outside a repository there is no overlay to read: a stray `.kiv` there is nobody's.
  if (!local) return docs;
  docs.local_path = local->path;
  docs.local_root = local->root;
  auto overlay = read_document(overlay_file(docs));
  if (!overlay) return std::unexpected(overlay.error());
  if (*overlay) {
    std::tie(docs.local_doc, docs.local_digest) = std::move(**overlay);
    docs.local_exists = true;
  }
  return docs;
}

bool has_local_layer(const ConfigDocuments& docs) { return docs.local_exists || !docs.local_doc.empty(); }

Document build_merged_document(const ConfigDocuments& docs) {
  if (!has_local_layer(docs)) return docs.global_doc;
  return merge_toml_documents(docs.global_doc, docs.local_doc);
}

ValueOrigin classify_value_origin(const ConfigDocuments& docs, std::string_view section, std::string_view key) {
  const tomldoc::Path path{std::string(section), std::string(key)};
  const bool in_global = docs.global_doc.get(path).has_value();
  if (!has_local_layer(docs) || !docs.local_doc.get(path)) return ValueOrigin::Global;
  return in_global ? ValueOrigin::LocalOverGlobal : ValueOrigin::Local;
}

Result<void> create_local_config_file(ConfigDocuments& docs) {
  if (docs.local_exists) return {};
  const std::string text = docs.local_doc.render();
  ConfigWriteOptions options;
  options.create_directory = true;
  options.expect = ContentDigest{};
  if (auto written = write_config_file(overlay_file(docs), text, options); !written) {
    return fail("{}", written.error().display());
  }
  docs.local_exists = true;
  docs.local_digest = ContentDigest::of(text);
  // The file holds the draft now: its edits are no longer unsaved.
  docs.local_dirty = false;
  return {};
}

ConfigWriteResult<SaveWrite> save_target_document(ConfigDocuments& docs) {
  const std::string text = docs.target_doc().render();
  // Rewriting the same text would refresh the backup with it, and the text before the last
  // real change would be nowhere. A file that cannot be read is left to the write to report.
  if (auto current = read_config_file(target_file(docs)); current && *current && **current == text) {
    note_written(docs, text);
    return SaveWrite::Unchanged;
  }
  ConfigWriteOptions options;
  options.backup = true;
  options.create_directory = true;
  if (docs.overwrite_confirmed != docs.target) options.expect = target_digest(docs);
  if (auto written = write_config_file(target_file(docs), text, options); !written) {
    if (written.error().kind == ConfigWriteError::Kind::ChangedOnDisk) docs.overwrite_confirmed = docs.target;
    return std::unexpected(std::move(written.error()));
  }
  note_written(docs, text);
  return SaveWrite::Written;
}

Result<Restored> restore_target_from_backup(ConfigDocuments& docs, UnsavedEdits unsaved) {
  const ConfigFile file = target_file(docs);
  const std::filesystem::path backup_path = config_backup_path(file.path);
  auto backup = read_config_backup(file);
  if (!backup) return fail("{}", backup.error().display());
  if (!*backup) return Restored{RestoreOutcome::NoBackup, {}};
  auto parsed = Document::parse(**backup);
  if (!parsed) return fail("{}: {}", escaped_path(backup_path), parsed.error().display());
  auto current = read_config_file(file);
  if (!current) return fail("{}", current.error().display());
  const ContentDigest found = ContentDigest::of(*current);
  const bool changed = found != target_digest(docs);
  if (changed && docs.restore_confirmed != docs.target) {
    docs.restore_confirmed = docs.target;
    return Restored{RestoreOutcome::ChangedOnDisk, {}};
  }
  if (docs.target_dirty() && unsaved == UnsavedEdits::Keep) return Restored{RestoreOutcome::HasUnsavedEdits, {}};
  // The file first: the document in memory changes only once the bytes are back on disk. The
  // bytes it replaces may be the last save or another program's change: they become the
  // backup, so that Ctrl-Z again brings them back, and stay in a numbered `.replaced` copy,
  // which neither the next save (that refreshes the backup) nor the next restore writes over.
  const bool replaces = *current && **current != **backup;
  std::optional<std::filesystem::path> kept_copy;
  if (!*current || replaces) {
    ConfigWriteOptions options;
    options.expect = found;
    options.backup = replaces;
    if (replaces) options.keep_copy = ConfigCopyKind::replaced;
    auto written = write_config_file(file, **backup, options);
    if (!written) {
      if (written.error().kind == ConfigWriteError::Kind::ChangedOnDisk) {
        docs.restore_confirmed = docs.target;
        return Restored{RestoreOutcome::ChangedOnDisk, {}};
      }
      return fail("{}", written.error().display());
    }
    kept_copy = written->kept_copy;
  }
  docs.target_doc() = std::move(*parsed);
  note_written(docs, **backup);
  if (!replaces) return Restored{RestoreOutcome::Restored, {}};
  return Restored{changed ? RestoreOutcome::RestoredOverChange : RestoreOutcome::RestoredKeepingReplaced,
                  std::move(kept_copy)};
}

}  // namespace kiv::editor
