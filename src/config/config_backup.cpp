/*
 * Copies a configuration file to its backup path before a write and reads that backup later. Both
 * directions derive the path with config_backup_path, so they agree on the name, and both read
 * under the same size limit.
 */
#include "config/config_backup.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/atomic_file.h"
#include "util/file_io.h"

namespace kiv {

std::filesystem::path config_backup_path(const std::filesystem::path& config_path) {
  std::filesystem::path backup = config_path;
  // The library adds the leading dot: "config.toml" becomes "config.toml.bak".
  backup.replace_extension("toml.bak");
  return backup;
}

std::expected<std::filesystem::path, BackupFailure> backup_config_file(const std::filesystem::path& config_path) {
  const std::filesystem::path backup = config_backup_path(config_path);
  auto text = read_regular_file(config_path, MAX_CONFIG_FILE_BYTES);
  if (!text) {
    // The path comes back although nothing was copied, so a returned path does not prove that a
    // backup exists.
    if (text.error().os_code == ENOENT) return backup;
    return std::unexpected(BackupFailure{config_path, text.error()});
  }
  struct stat status {};
  if (stat(config_path.c_str(), &status) != 0) {
    // The file can vanish after the read; that counts as missing too.
    if (errno == ENOENT) return backup;
    return std::unexpected(BackupFailure{config_path, Error(os_error_text(errno), errno)});
  }
  // The mask drops the file type bits from st_mode.
  if (auto written = atomic_write_file(backup, *text, status.st_mode & 07777); !written) {
    return std::unexpected(BackupFailure{backup, written.error()});
  }
  return backup;
}

Result<std::optional<std::string>> read_config_backup(const std::filesystem::path& config_path) {
  const std::filesystem::path backup = config_backup_path(config_path);
  struct stat status {};
  if (lstat(backup.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(Error(os_error_text(errno), errno));
  }
  if (!S_ISREG(status.st_mode)) return std::optional<std::string>();
  auto text = read_regular_file_no_follow(backup, MAX_CONFIG_FILE_BYTES);
  if (!text) {
    // ELOOP covers a link put there after the lstat.
    if (text.error().os_code == ENOENT || text.error().os_code == ELOOP) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace kiv
