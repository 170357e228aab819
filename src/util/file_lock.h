#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// The two kinds of advisory whole-file lock.
enum class LockMode {
  shared,     ///< many holders at once; conflicts only with an exclusive holder
  exclusive,  ///< one holder; conflicts with every other holder
};

/// The text of a non-blocking attempt that failed because another open file holds a
/// conflicting lock. Its error's `os_code` is EWOULDBLOCK.
inline constexpr std::string_view lock_would_block_text = "lock acquisition failed because the operation would block";
/// The text of a non-blocking attempt that failed for any other reason. Its error's `os_code`
/// is the operating system's reason.
inline constexpr std::string_view lock_io_error_text = "lock acquisition failed due to I/O error";

/// An open file holding an advisory `flock(2)` lock. The lock belongs to the open file, so two
/// opens of one file conflict like two processes do, and locks taken by the `flock` command
/// (for instance inside a container on a bind mount) conflict with ours. Dropping the guard
/// unlocks (a failure is ignored) and closes the file; the file itself is never deleted.
class FileLock {
 public:
  /// Takes `mode` on `file`, waiting while a conflicting lock is held (retrying on EINTR).
  /// Fails with the operating system's text; the file is closed then.
  static Result<FileLock> lock(UniqueFd file, LockMode mode);

  /// Tries an exclusive lock without waiting. Fails with `lock_would_block_text` (os_code
  /// EWOULDBLOCK) when another open file holds a lock, else with `lock_io_error_text`; the
  /// file is closed then.
  static Result<FileLock> try_lock_exclusive(UniqueFd file);

  /// Whether `error` came from a non-blocking attempt that met a conflicting lock.
  static bool is_would_block(const Error& error);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// The locked file's descriptor, owned by the guard.
  int fd() const { return file_.get(); }

  /// Unlocks (a failure is ignored) and closes the file now; the guard then holds nothing.
  void release();

 private:
  explicit FileLock(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};

/// The processes the kernel names as holding a `flock` on the file open as `fd` (its list of
/// locks, /proc/locks): each the process that took its lock, by its id in this process's PID
/// namespace. Empty when nobody holds one, or the list cannot be read.
std::vector<pid_t> flock_holders(int fd);

/// The same, read from `locks` (the text of /proc/locks) for the file `device` and `inode`.
std::vector<pid_t> flock_holders_in(std::string_view locks, dev_t device, ino_t inode);

/// Opens `path` for reading and writing, close-on-exec, creating it with mode 0666 (before the
/// umask) when absent and never truncating it. Fails with the operating system's text.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

}  // namespace kiv
