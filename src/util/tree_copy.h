#pragma once

// Copies of directory trees that a sandbox may be changing while we read them: every source
// entry is opened relative to its already-open parent with O_NOFOLLOW and its type checked on
// the open descriptor, so a link swapped in for a directory cannot lead the copy out of the
// source and a FIFO swapped in for a file cannot block it.

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>

#include "util/error.h"

namespace kiv {

/// What bounds a tree copy.
struct TreeCopyOptions {
  /// Free space to leave on the destination's file system: a file whose copy would leave less
  /// stops the copy.
  std::uint64_t min_free_bytes = 64ull * 1024 * 1024;
  /// The termination signal noted so far (0 for none), asked between two files; none asks.
  std::function<int()> interrupted;
  /// The largest file copied: a larger one fails with os_code EFBIG, before anything of it is
  /// copied. A file that grows meanwhile is copied up to the size it had when opened.
  std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
};

/// Creates `path` and its missing parents.
Result<void> make_directories(const std::filesystem::path& path);

/// Copies the regular file `name` in `parent_fd` to the new file `destination` (created
/// private, then given the source's permission bits), holes left as holes; missing parents are
/// created. `open_flags` adds O_NOFOLLOW where the entry must not be a link. Refuses a copy
/// that would leave less free space than `options` asks, or of a file larger than it allows;
/// an interruption fails with EINTR.
Result<void> copy_file_at(int parent_fd, const char* name, const std::filesystem::path& destination,
                          const TreeCopyOptions& options, int open_flags = O_NOFOLLOW);

/// `copy_dir_recursive` for the open directory `dir_fd`.
Result<void> copy_directory_contents(int dir_fd, const std::filesystem::path& destination,
                                     const TreeCopyOptions& options);

/// Copies `source` to `destination` whole: regular files with their content and permission
/// bits, symbolic links recreated with the same target, anything else entered as a directory
/// (a special file therefore fails). Missing parents of `destination` are created; an existing
/// file at a destination is an error. The first error ends the copy, as does a file whose copy
/// would leave less free space than `options` asks or a termination signal between two files.
Result<void> copy_path_preserving_mode(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       const TreeCopyOptions& options);

/// Copies the directory `source` to `destination`: subdirectories and regular files (with
/// their permission bits and holes); symbolic links and special files are left out. Stops as
/// `copy_path_preserving_mode` does.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const TreeCopyOptions& options);

}  // namespace kiv
