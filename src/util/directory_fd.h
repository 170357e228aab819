#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// Flags for opening a directory that must not be a symbolic link.
inline constexpr int NOFOLLOW_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Opens the directory `name` inside `parent_fd` (AT_FDCWD for the current directory) without
/// following a link at `name`.
Result<UniqueFd> open_directory_at(int parent_fd, const char* name, int flags = NOFOLLOW_DIRECTORY_FLAGS);

/// The names in the directory, in the file system's order, without "." and "..".
Result<std::vector<std::string>> list_directory(int dir_fd);

/// The status of `name` in `parent_fd` itself, a link not followed.
Result<struct stat> entry_status(int parent_fd, const char* name);

/// Removes `path` with everything in it, never following a link: a link inside is removed,
/// not its target. Directories left unwritable or unreadable (by the sandbox, say) are opened
/// up first; the removal goes on past failures so that as little as possible stays, and
/// returns the first one. A missing `path` is success.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace kiv
