#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/output.h"
#include "util/unique_fd.h"

namespace kiv {

Result<std::string> read_to_end(int fd, std::size_t max_bytes, std::size_t expected_bytes) {
  // Read straight into the string, sized for what is expected and one byte more (which shows
  // the end without another allocation): each fresh page costs, and a file of a few hundred
  // kilobytes read through a buffer and grown step by step touched three times its size.
  // Nothing expected (a size of 0 is what a pipe or a file of /proc shows) is read a page at a
  // time: a file of /proc/sys gives its whole value to the first read and nothing to a read
  // that does not start at its beginning, so a first read of one byte kept only that byte.
  constexpr std::size_t CHUNK = 65536;
  constexpr std::size_t FIRST_UNKNOWN = 4096;
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string content;
  std::size_t filled = 0;
  const std::size_t first = expected_bytes == 0 ? FIRST_UNKNOWN - 1 : expected_bytes;
  content.resize(std::min(first, max_bytes - (limit == max_bytes ? 1 : 0)) + 1);
  while (true) {
    if (filled == content.size()) content.resize(std::min(content.size() + CHUNK, limit));
    ssize_t got = read(fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > max_bytes) return fail("file is larger than {} bytes", max_bytes);
  }
  content.resize(filled);
  return content;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  return read_to_end(fd.get(), static_cast<std::size_t>(-1));
}

namespace {

// What `openat(dir_fd, name)` gives, when it is a regular file, with its size. O_NONBLOCK keeps
// the open from waiting for a writer when the entry is a FIFO.
Result<std::pair<UniqueFd, std::size_t>> open_regular(int dir_fd, const char* name, int flags,
                                                      std::string_view shown_name) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (!fd) return os_failure(errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (S_ISDIR(status.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode)) {
    if (shown_name.empty()) return fail("not a regular file");
    return fail("{} is not a regular file", shown_name);
  }
  return std::pair(std::move(fd), static_cast<std::size_t>(status.st_size));
}

// The content of what `openat(dir_fd, name)` gives, when it is a regular file.
Result<std::string> read_regular_opened(int dir_fd, const char* name, std::size_t max_bytes, int flags,
                                        std::string_view shown_name) {
  auto opened = open_regular(dir_fd, name, flags, shown_name);
  if (!opened) return std::unexpected(opened.error());
  return read_to_end(opened->first.get(), max_bytes, opened->second);
}

Result<std::string> read_regular_file_with(const std::filesystem::path& path, std::size_t max_bytes, int flags) {
  return read_regular_opened(AT_FDCWD, path.c_str(), max_bytes, flags, path.native());
}

}  // namespace

Result<std::pair<UniqueFd, std::size_t>> open_regular_file_at(int dir_fd, std::string_view name) {
  return open_regular(dir_fd, std::string(name).c_str(), O_NOFOLLOW, {});
}

Result<std::string> read_regular_file_at(int dir_fd, std::string_view name, std::size_t max_bytes) {
  return read_regular_opened(dir_fd, std::string(name).c_str(), max_bytes, O_NOFOLLOW, {});
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular_file_with(path, max_bytes, 0);
}

Result<std::string> read_regular_file_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular_file_with(path, max_bytes, O_NOFOLLOW);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return os_failure(errno);
  return write_all(fd.get(), contents);
}

}  // namespace kiv
