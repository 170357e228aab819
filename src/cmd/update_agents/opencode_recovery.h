#pragma once

// The host side of the OpenCode swap settlement: before the install run, a swap that a killed
// earlier run left half done in the candidate's "opencode-install" is settled the same way
// the install script settles it inside the container.

#include <filesystem>

#include "util/error.h"

namespace kiv {

/// Whether something exists at `path` (a link counts, not followed). Fails with the path,
/// ": " and the error for any inspection failure but a missing path.
Result<bool> path_exists_checked(const std::filesystem::path& path);

/// Removes `path` when present: a directory (not a link to one) with its whole tree, anything
/// else by unlinking. Fails with the path, ": " and the error.
Result<void> remove_path_if_present(const std::filesystem::path& path);

/// Renames the directory `source` to `target`. Fails with "{source} is not a regular
/// directory" when `source` is not a directory itself, else with the source path, ": " and
/// the error.
Result<void> rename_directory_checked(const std::filesystem::path& source, const std::filesystem::path& target);

/// Settles the OpenCode swap in `opencode_home` (".opencode", ".opencode.stage",
/// ".opencode.previous", ".opencode.transaction"): with the transaction file the active
/// directory goes and the backup returns; without it a missing active directory is restored
/// from the backup, or a superfluous backup removed. The stage always goes.
Result<void> recover_opencode_transaction(const std::filesystem::path& opencode_home);

}  // namespace kiv
