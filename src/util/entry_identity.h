#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>

#include "util/error.h"

namespace kiv {

/// A moment as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  auto operator<=>(const FileTime&) const = default;

  /// The file system's clock now: what a file made from now on carries is no earlier.
  static FileTime now();
};

/// A file as the kernel names it, whatever its path: its device and inode.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;

  auto operator<=>(const FileKey&) const = default;
};

/// What a directory entry is and when it was made.
struct EntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  ///< type and permission bits
  /// Its birth where the file system keeps one; else its last change of status, which is no
  /// earlier than its birth: a file made after a moment is never taken for one made before.
  FileTime made;
  bool born = false;  ///< `made` is the birth

  bool operator==(const EntryIdentity&) const = default;
};

/// The identity of `name` in the open directory `dir_fd`, a symbolic link not followed; an
/// empty `name` gives that of `dir_fd` itself.
Result<EntryIdentity> entry_identity(int dir_fd, const char* name);

}  // namespace kiv
