#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// Replaces `target` with `contents`: writes a new mode-0600 file ".tmpXXXXXX" beside it
/// (creating the directory if missing) and renames it over the target. The target ends with
/// mode 0600; a failure leaves the target unchanged and no temporary file behind. Nothing is
/// synchronised to disk. A symbolic link at the target is replaced, never followed.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents);

/// Like `atomic_write_file`, but the file ends with `mode`.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode);

}  // namespace kiv
