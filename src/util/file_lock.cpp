#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "util/file_io.h"
#include "util/text.h"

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

namespace {

/// /proc/locks holds a line per lock of the machine; the bound only keeps a broken one out of
/// memory.
constexpr std::size_t MAX_LOCKS_BYTES = 16 * 1024 * 1024;

/// The words of `line`, split at runs of spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

/// The whole of `text` as a hexadecimal number.
bool parse_hex(std::string_view text, unsigned long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

/// Reads "MAJOR:MINOR:INODE" as /proc/locks writes it (the device numbers in hexadecimal).
bool names_file(std::string_view field, dev_t device, ino_t inode) {
  const std::size_t first = field.find(':');
  const std::size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned long long major_number = 0;
  unsigned long long minor_number = 0;
  unsigned long long inode_number = 0;
  return parse_hex(field.substr(0, first), major_number) &&
         parse_hex(field.substr(first + 1, second - first - 1), minor_number) &&
         parse_unsigned(field.substr(second + 1), ~0ULL, inode_number) && major_number == major(device) &&
         minor_number == minor(device) && inode_number == inode;
}

}  // namespace

std::vector<pid_t> flock_holders_in(std::string_view locks, dev_t device, ino_t inode) {
  std::vector<pid_t> holders;
  for (std::string_view line : split_lines(locks)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2c:5678 0 EOF"; a waiter's line has "->" after the number.
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    unsigned long long pid = 0;
    if (!parse_unsigned(words[4], 0x7fffffff, pid) || pid == 0 || !names_file(words[5], device, inode)) continue;
    holders.push_back(static_cast<pid_t>(pid));
  }
  return holders;
}

std::vector<pid_t> flock_holders(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  auto locks = read_regular_file("/proc/locks", MAX_LOCKS_BYTES);
  if (!locks) return {};
  return flock_holders_in(*locks, status.st_dev, status.st_ino);
}

}  // namespace kiv
