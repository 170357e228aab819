#pragma once

// The one backup policy for writes of a configuration file: before a file is replaced, its
// previous bytes and permission bits go to "<name>.toml.bak" beside it, written atomically and
// never through a link; the backup is read back only when it is a regular file itself.

#include <filesystem>
#include <optional>
#include <string>

#include "config/layered_toml.h"
#include "util/error.h"

namespace kiv {

/// Which file a backup step failed on, and why.
struct BackupFailure {
  std::filesystem::path path;
  Error error;
};

/// The backup path of a configuration file: its extension replaced by "toml.bak", or ".toml.bak"
/// appended to a name without one.
std::filesystem::path config_backup_path(const std::filesystem::path& config_path);

/// Copies the configuration, content and permission bits, to its backup path with
/// `atomic_write_file` (replacing an earlier backup, never writing through a link there).
/// A configuration that does not exist is no error and makes no copy. Returns the backup path.
std::expected<std::filesystem::path, BackupFailure> backup_config_file(const std::filesystem::path& config_path);

/// The bytes of the configuration's backup; nothing when there is none or it is not a regular
/// file (a link there counts as no backup). Other read failures are errors.
Result<std::optional<std::string>> read_config_backup(const std::filesystem::path& config_path);

}  // namespace kiv
