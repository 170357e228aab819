#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/temporary_file.h"

namespace kiv {

// The one way this program replaces a file: a new file is written under a temporary name
// beside the target (`TemporaryFile::create_replacement`: it carries the writer's process id,
// and leftovers of writers that were killed are removed first), synchronised to disk, renamed
// over the target, and the directory synchronised, so that a crash leaves either the old file
// or the new one, never an empty or torn one.

/// Replaces `target` with `contents` as above (creating the directory if missing). The target
/// ends with mode 0600; a failure leaves the target unchanged and no temporary file behind. A
/// symbolic link at the target is replaced, never followed.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents);

/// Like `atomic_write_file`, but the file ends with `mode`.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode);

/// Replaces the entry `name` of the open directory `dir_fd` with a new regular file holding
/// `contents`, as above: written to a fresh temporary name beside it (created exclusively,
/// never through a link) and renamed over `name`. Whatever stood at `name` (a file, a link, a
/// FIFO, another name for someone else's file) is replaced, never written through. The new
/// file is created with 0666 before the umask and then set to `mode` when one is given. On
/// failure the temporary file is removed and `name` is left as it was (a failure to
/// synchronise the directory afterwards is reported with the new file in place).
/// `durability` none leaves out both synchronisations, for a file that need not outlast a crash.
Result<void> atomic_write_file_at(int dir_fd, std::string_view name, std::string_view contents,
                                  std::optional<unsigned> mode = std::nullopt,
                                  Durability durability = Durability::synced);

}  // namespace kiv
