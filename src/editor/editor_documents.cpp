#include "editor/editor_documents.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config_backup.h"
#include "config/layered_toml.h"
#include "util/atomic_file.h"
#include "util/display_text.h"
#include "util/file_io.h"

namespace kiv::editor {
namespace {

using tomldoc::Document;

Result<Document> read_document(const std::filesystem::path& path) {
  auto text = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
  if (!text) return fail("failed to read {}: {}", escaped_path(path), text.error().display());
  auto parsed = Document::parse(*text);
  if (!parsed) return fail("{}: {}", escaped_path(path), parsed.error().display());
  return std::move(*parsed);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// The mode a rewritten file keeps: its own, or the writer's default for a new file.
std::optional<unsigned> existing_mode(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & 07777;
}

Result<void> write_config(const std::filesystem::path& path, std::string_view text) {
  auto mode = existing_mode(path);
  auto written = mode ? atomic_write_file(path, text, *mode) : atomic_write_file(path, text);
  if (!written) return fail("{}: {}", escaped_path(path), written.error().display());
  return {};
}

// The overlay lies in the workspace, which the sandbox can rewrite: a link planted at the
// file or at its directory must not lead the editor's reads, backup copies or writes to some
// other file of the user's.
Result<void> check_overlay_path(const std::filesystem::path& local_path) {
  for (const std::filesystem::path& path : {local_path, local_path.parent_path()}) {
    struct stat status {};
    if (!path.empty() && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return fail("{} is a symbolic link; the repository overlay is only used as a regular file in the repository",
                  escaped_path(path));
    }
  }
  return {};
}

Result<void> check_target_path(const ConfigDocuments& docs) {
  if (docs.target == EditTarget::Local) return check_overlay_path(docs.local_path);
  return {};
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
                                              const std::filesystem::path& local_path) {
  ConfigDocuments docs;
  docs.global_path = global_path;
  docs.local_path = local_path;
  auto global = read_document(global_path);
  if (!global) return std::unexpected(global.error());
  docs.global_doc = std::move(*global);
  if (path_exists(local_path) || std::filesystem::is_symlink(local_path)) {
    if (auto checked = check_overlay_path(local_path); !checked) return std::unexpected(checked.error());
    auto local = read_document(local_path);
    if (!local) return std::unexpected(local.error());
    docs.local_doc = std::move(*local);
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
  if (auto checked = check_overlay_path(docs.local_path); !checked) return checked;
  if (auto written = write_config(docs.local_path, docs.local_doc.render()); !written) return written;
  docs.local_exists = true;
  return {};
}

Result<void> save_target_document(ConfigDocuments& docs) {
  const std::filesystem::path path = docs.target_path();
  const std::string text = docs.target_doc().render();
  if (auto checked = check_target_path(docs); !checked) return checked;
  if (auto backup = backup_config_file(path); !backup) {
    return fail("{}: {}", escaped_path(backup.error().path), backup.error().error.display());
  }
  if (auto written = write_config(path, text); !written) return written;
  if (docs.target == EditTarget::Local) docs.local_exists = true;
  docs.dirty = false;
  return {};
}

Result<bool> restore_target_from_backup(ConfigDocuments& docs) {
  const std::filesystem::path path = docs.target_path();
  if (auto checked = check_target_path(docs); !checked) return std::unexpected(checked.error());
  auto backup = read_config_backup(path);
  if (!backup) return fail("{}: {}", escaped_path(config_backup_path(path)), backup.error().display());
  if (!*backup) return false;
  auto parsed = Document::parse(**backup);
  if (!parsed) return fail("{}: {}", escaped_path(config_backup_path(path)), parsed.error().display());
  // The file first: the document in memory changes only once the bytes are back on disk.
  if (auto written = write_config(path, **backup); !written) return std::unexpected(written.error());
  docs.target_doc() = std::move(*parsed);
  if (docs.target == EditTarget::Local) docs.local_exists = true;
  docs.dirty = false;
  return true;
}

}  // namespace kiv::editor
