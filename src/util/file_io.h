#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace kiv {

/// The whole content of the file at `path`, following links.
Result<std::string> read_file(const std::filesystem::path& path);

/// The content of `path` only when it is a regular file (links followed) of at most
/// `max_bytes`: a FIFO or device is refused without blocking, and an oversized file fails.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Like `read_regular_file`, but a symbolic link at `path` itself is refused (the error's
/// `os_code` is ELOOP), for files whose place someone else may have planted a link in.
Result<std::string> read_regular_file_no_follow(const std::filesystem::path& path, std::size_t max_bytes);

/// Writes `contents` to `path`, created with `mode` when missing, truncated otherwise.
Result<void> write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

/// Replaces the content of the existing regular file at `path` (links followed) in place, so
/// it keeps its inode, owner and mode. A FIFO, device or other non-regular file is refused
/// without blocking and left alone.
Result<void> rewrite_regular_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace kiv
