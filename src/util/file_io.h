#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// The whole content of the file at `path`, following links.
Result<std::string> read_file(const std::filesystem::path& path);

/// The content of `path` only when it is a regular file (links followed) of at most
/// `max_bytes`: a FIFO or device is refused without blocking, and an oversized file fails.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Like `read_regular_file`, but a symbolic link at `path` itself is refused (the error's
/// `os_code` is ELOOP), for files whose place someone else may have planted a link in.
Result<std::string> read_regular_file_no_follow(const std::filesystem::path& path, std::size_t max_bytes);

/// The content of the entry `name` of the open directory `dir_fd` only when it is a regular
/// file of at most `max_bytes`, for files in directories someone else may write: a symbolic
/// link at `name` is refused (os_code ELOOP), a directory fails with EISDIR, a FIFO or device
/// is refused ("not a regular file") without blocking, and an oversized file fails. A missing
/// entry fails with ENOENT.
Result<std::string> read_regular_file_at(int dir_fd, std::string_view name, std::size_t max_bytes);

/// The entry `name` of the open directory `dir_fd`, opened for reading as `read_regular_file_at`
/// opens it, with the size it had then. The same refusals, before anything is read.
Result<std::pair<UniqueFd, std::size_t>> open_regular_file_at(int dir_fd, std::string_view name);

/// What remains to be read of the open `fd` (read to its end), when that is at most
/// `max_bytes`; a longer content fails. `expected_bytes` (such as the file's size) only sizes
/// the first allocation.
Result<std::string> read_to_end(int fd, std::size_t max_bytes, std::size_t expected_bytes = 0);

/// Writes `contents` to `path`, created with `mode` when missing, truncated otherwise.
Result<void> write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

}  // namespace kiv
