/*
 * Brings an OpenCode home back to a settled state after an update that stopped partway. What to do
 * is decided from which of the active, backup and transaction paths exist, all looked up before
 * anything is changed. The small helpers below do the file work and report errors with the escaped
 * path in front.
 */
#include "cmd/update_agents/opencode_recovery.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/directory_fd.h"
#include "util/display_text.h"

namespace kiv {

namespace fs = std::filesystem;

// Uses lstat, so a dangling symlink counts as present. Only ENOENT means absent: a path that
// cannot be looked at is an error, not a missing backup.
Result<bool> path_exists_checked(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  return os_failure(escaped_path(path), errno);
}

// A symlink to a directory is not a directory to lstat, so the link itself is unlinked and its
// target stays.
Result<void> remove_path_if_present(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(escaped_path(path), errno);
  }
  if (S_ISDIR(status.st_mode)) {
    if (auto removed = remove_tree(path); !removed) return fail("{}: {}", escaped_path(path), removed.error().message);
    return {};
  }
  // ENOENT here means the path vanished after the lstat, which is the wanted result anyway.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(escaped_path(path), errno);
  return {};
}

// A symlink is refused even when it leads to a directory. The target should be missing or an empty
// directory, since rename fails on a filled one.
Result<void> rename_directory_checked(const fs::path& source, const fs::path& target) {
  struct stat status {};
  if (lstat(source.c_str(), &status) != 0) return os_failure(escaped_path(source), errno);
  if (!S_ISDIR(status.st_mode)) return fail("{} is not a regular directory", escaped_path(source));
  if (rename(source.c_str(), target.c_str()) != 0) return os_failure(escaped_path(source), errno);
  return {};
}

Result<void> recover_opencode_transaction(const fs::path& opencode_home) {
  const fs::path active = opencode_home / ".opencode";
  const fs::path stage = opencode_home / ".opencode.stage";
  const fs::path backup = opencode_home / ".opencode.previous";
  const fs::path transaction = opencode_home / ".opencode.transaction";
  auto has_transaction = path_exists_checked(transaction);
  if (!has_transaction) return std::unexpected(has_transaction.error());
  auto has_active = path_exists_checked(active);
  if (!has_active) return std::unexpected(has_active.error());
  auto has_backup = path_exists_checked(backup);
  if (!has_backup) return std::unexpected(has_backup.error());

  if (*has_transaction) {
    if (auto removed = remove_path_if_present(active); !removed) return removed;
    if (*has_backup) {
      if (auto renamed = rename_directory_checked(backup, active); !renamed) return renamed;
    }
    if (auto removed = remove_path_if_present(transaction); !removed) return removed;
  } else if (!*has_active && *has_backup) {
    // With no transaction marker, a lone backup becomes the active directory again; beside an
    // active one it is surplus and removed.
    if (auto renamed = rename_directory_checked(backup, active); !renamed) return renamed;
  } else if (*has_active && *has_backup) {
    if (auto removed = remove_path_if_present(backup); !removed) return removed;
  }
  return remove_path_if_present(stage);
}

}  // namespace kiv
