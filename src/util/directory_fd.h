#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"
#include "util/warnings.h"

namespace kiv {

/// Flags for opening a directory that must not be a symbolic link.
inline constexpr int NOFOLLOW_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Opens the directory `name` inside `parent_fd` (AT_FDCWD for the current directory) without
/// following a link at `name`.
Result<UniqueFd> open_directory_at(int parent_fd, const char* name, int flags = NOFOLLOW_DIRECTORY_FLAGS);

/// The directory `path`, opened without following a link there, when it is this user's alone
/// (owned by the effective user, nothing open to group or others); an invalid descriptor
/// otherwise. Only in such a directory is a file kept by kiv's earlier runs taken as theirs.
UniqueFd open_private_directory(const std::filesystem::path& path);

/// The names in the directory, in the file system's order, without "." and "..".
Result<std::vector<std::string>> list_directory(int dir_fd);

/// One entry of a directory: its name and its kind as the listing tells it (a `DT_` value of
/// <dirent.h>; DT_UNKNOWN where the file system does not tell).
struct DirectoryEntry {
  std::string name;
  unsigned char type = 0;
};

/// The entries of the directory, in the file system's order, without "." and "..": at most
/// `max_entries` of them, for a directory someone else may have filled (the caller takes a
/// listing of exactly `max_entries` as one that may have been cut short).
Result<std::vector<DirectoryEntry>> list_directory_entries(int dir_fd,
                                                           std::size_t max_entries = static_cast<std::size_t>(-1));

/// The status of `name` in `parent_fd` itself, a link not followed.
Result<struct stat> entry_status(int parent_fd, const char* name);

/// What `open_directory_beneath` does with a symbolic link (or other non-directory left by
/// someone else) where it expects a directory below the trusted root.
enum class LinkInPath {
  replace,  ///< a symbolic link is removed and a new directory made in its place
  refuse,   ///< the walk fails (ELOOP for a link, ENOTDIR for anything else)
};

/// Whether `open_directory_beneath` creates what is missing.
enum class MissingDirectories { create, fail };

/// Opens the directory `root`/`below` for files the host writes where the sandbox may write
/// too. `root` is trusted (the user's own path, links in it followed) and is created with its
/// parents when missing and `missing` says so; every component of the relative path `below`
/// is then opened from its already-open parent with O_NOFOLLOW|O_DIRECTORY, so a link planted
/// on the way never leads the write elsewhere: it is replaced or refused as `links` says, and
/// a missing component is made with mkdirat (0777 before the umask) or fails with ENOENT.
/// "." components are skipped; an absolute `below` or a ".." component fails with EINVAL.
Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& below,
                                        LinkInPath links, MissingDirectories missing = MissingDirectories::create);

/// `open_directory_beneath` below a root already open as `root_fd`, which is never created
/// (for a root that must stay the directory it was when it was checked, whatever its path
/// names meanwhile). An empty `below` gives a new descriptor of the root itself.
Result<UniqueFd> open_directory_beneath(int root_fd, const std::filesystem::path& below, LinkInPath links,
                                        MissingDirectories missing = MissingDirectories::create);

/// `open_directory_beneath` that tells the user of each symbolic link it replaced: such a
/// link may be the user's own (a home directory linked into a dotfiles folder), which the
/// replacement cuts off. Adds "warning: replaced the symbolic link <path> with a directory;
/// its target was not touched" to `warnings` for each.
Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& below,
                                        LinkInPath links, MissingDirectories missing, Warnings& warnings);

/// Removes `path` with everything in it, never following a link: a link inside is removed,
/// not its target. Directories left unwritable or unreadable (by the sandbox, say) are opened
/// up first; the removal goes on past failures so that as little as possible stays, and
/// returns the first one. A missing `path` is success.
Result<void> remove_tree(const std::filesystem::path& path);

/// `remove_tree` of the entry `name` in the open directory `parent_fd`, every step relative
/// to a descriptor, so a path swapped meanwhile leads nowhere else.
Result<void> remove_tree_at(int parent_fd, const char* name);

}  // namespace kiv
