#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// Writes `content` as `file_name` in `directory`: the one writer of every file that kiv
/// places on disk from its built-in texts. Creates `directory` with its missing parents
/// (0777 before the umask), then creates or truncates the file (new files get 0666 before the
/// umask). A symbolic link at the file's name is replaced by the file, never written
/// through, because some of these directories are writable from the sandbox. When `mode`
/// is given the file's
/// permissions are set to it afterwards; a failure of that last step is ignored. Existing
/// files are always overwritten. The error is the operating system's text of the failing
/// directory creation or write.
Result<void> write_asset_file(const std::filesystem::path& directory, std::string_view file_name,
                              std::string_view content, std::optional<unsigned> mode = std::nullopt);

/// Creates `directory` with its missing parents (0777 before the umask); an existing
/// directory is fine. The error is the operating system's text.
Result<void> create_asset_directory(const std::filesystem::path& directory);

}  // namespace kiv
