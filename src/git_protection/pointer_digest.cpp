#include "git_protection/pointer_digest.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "crypto/sha256.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

constexpr std::string_view FILE_UNREADABLE = "file unreadable";
constexpr std::string_view LINK_UNREADABLE = "link unreadable";
// An entry swapped between the look at what it is and the read gets looked at again; one that
// keeps changing is not looked at for ever.
constexpr int ATTEMPTS = 4;

/// The digest of the link open (O_PATH) as `link_fd`: its own target, read from that very
/// inode. The kernel keeps a target shorter than PATH_MAX.
std::string link_digest(int link_fd) {
  std::array<char, PATH_MAX> target{};
  const ssize_t length = readlinkat(link_fd, "", target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::string(LINK_UNREADABLE);
  return "link " + sha256_hex(std::string_view(target.data(), static_cast<std::size_t>(length)));
}

/// The digest of the regular file open as `file_fd`, read a piece at a time to its end or to
/// one byte past what git reads.
std::string file_digest(int file_fd) {
  Sha256Stream hash;
  std::array<char, 65536> piece{};
  std::size_t total = 0;
  while (true) {
    const ssize_t got = read(file_fd, piece.data(), std::min(piece.size(), MAX_GIT_FILE_BYTES + 1 - total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string(FILE_UNREADABLE);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (total > MAX_GIT_FILE_BYTES) return std::string(FILE_UNREADABLE);
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  return "file " + hash.finish_hex();
}

}  // namespace

std::optional<std::string> pointer_digest(int directory_fd, const std::string& name, EntryIdentity* identity) {
  // One entry of the directory, never a path through others.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    // O_PATH opens the entry itself, a link as a link, and opens nothing that could wait.
    UniqueFd entry(openat(directory_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return std::nullopt;
    auto found = entry_identity(entry.get(), "");
    if (!found) return std::nullopt;
    std::string digest;
    if (S_ISLNK(found->mode)) {
      digest = link_digest(entry.get());
    } else if (S_ISREG(found->mode)) {
      // O_NONBLOCK: what is there by now may be a FIFO, which must not hold the look.
      UniqueFd file(openat(directory_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      if (file) {
        if (fstat(file.get(), &status) != 0) return std::nullopt;
        // Swapped since it was looked at: the digest must be of the entry whose identity it
        // goes with.
        if (status.st_dev != found->device || status.st_ino != found->inode) continue;
        digest = file_digest(file.get());
      } else if (errno == EACCES || errno == EPERM) {
        // Git, running as the same user, cannot read it either.
        digest = FILE_UNREADABLE;
      } else {
        continue;
      }
    } else {
      return std::nullopt;
    }
    if (identity != nullptr) *identity = *found;
    return digest;
  }
  return std::nullopt;
}

}  // namespace kiv
