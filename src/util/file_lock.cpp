#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kiv {

Result<FileLock> FileLock::lock(UniqueFd file, LockMode mode) {
  const int operation = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  while (flock(file.get(), operation) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return FileLock(std::move(file));
}

Result<FileLock> FileLock::try_lock_exclusive(UniqueFd file) {
  while (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number == EWOULDBLOCK) return std::unexpected(Error(std::string(lock_would_block_text), error_number));
    return std::unexpected(Error(std::string(lock_io_error_text), error_number));
  }
  return FileLock(std::move(file));
}

bool FileLock::is_would_block(const Error& error) {
  return error.os_code == EWOULDBLOCK && error.message == lock_would_block_text;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (!file_) return;
  // Unlock before closing: a child forked meanwhile may still share the open file until its
  // exec closes it, and the lock must not outlive our guard through that copy.
  (void)flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return os_failure(errno);
  return file;
}

}  // namespace kiv
