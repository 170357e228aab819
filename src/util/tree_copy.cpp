#include "util/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace fs = std::filesystem;

Result<void> make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return os_failure(error.value());
  return {};
}

namespace {

/// Copies bytes [begin, end) of `from` to the same place in `to`; stops early when `from`
/// shrank meanwhile.
Result<void> copy_range(int from, int to, off_t begin, off_t end) {
  std::array<char, 64 * 1024> buffer;
  for (off_t offset = begin; offset < end;) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
    const ssize_t count = pread(from, buffer.data(), wanted, offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (count == 0) return {};
    for (ssize_t done = 0; done < count;) {
      const ssize_t written = pwrite(to, buffer.data() + done, static_cast<std::size_t>(count - done), offset + done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      done += written;
    }
    offset += count;
  }
  return {};
}

/// Copies the first `size` bytes of `from` to `to`, only the parts that hold data: holes stay
/// holes (a sparse file of many gigabytes must not fill the staging file system).
Result<void> copy_contents(int from, int to, off_t size) {
  for (off_t offset = 0; offset < size;) {
    off_t data = lseek(from, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      // A file system without hole reporting: everything counts as data.
      if (auto copied = copy_range(from, to, offset, size); !copied) return copied;
      break;
    }
    if (data >= size) break;
    off_t hole = lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (auto copied = copy_range(from, to, data, hole); !copied) return copied;
    offset = hole;
  }
  if (ftruncate(to, size) != 0) return os_failure(errno);
  return {};
}

/// Refuses a copy of `needed` bytes into `target` that would leave less than the reserve free
/// on its file system: the staging directory shares it with the runtime directory's sockets.
Result<void> require_free_space(int target, std::uint64_t needed, const TreeCopyOptions& options,
                                const fs::path& destination) {
  struct statvfs space {};
  if (fstatvfs(target, &space) != 0) return os_failure(errno);
  const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  if (available < options.min_free_bytes || available - options.min_free_bytes < needed) {
    return fail(
        "not enough free space: copying {} ({} bytes) would leave less than {} MiB free on the file system of the "
        "staging directory",
        escaped_path(destination.filename()), needed, options.min_free_bytes / (1024 * 1024));
  }
  return {};
}

/// Stops the copy between two files when a termination signal arrived.
Result<void> not_interrupted(const TreeCopyOptions& options) {
  if (int signal_number = options.interrupted ? options.interrupted() : 0) {
    return std::unexpected(Error(fmt::format("interrupted by signal {}", signal_number), EINTR));
  }
  return {};
}

}  // namespace

/// Copies the regular file `name` in `parent_fd` to `destination` with its permission bits.
/// `open_flags` adds O_NOFOLLOW where the entry must not be a link.
Result<void> copy_file_at(int parent_fd, const char* name, const fs::path& destination, const TreeCopyOptions& options,
                          int open_flags) {
  if (auto calm = not_interrupted(options); !calm) return calm;
  UniqueFd source(openat(parent_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | open_flags));
  if (!source) return os_failure(errno);
  struct stat status {};
  if (fstat(source.get(), &status) != 0) return os_failure(errno);
  if (!S_ISREG(status.st_mode)) return fail("{} is no longer a regular file", escaped_path(name));
  if (static_cast<std::uint64_t>(status.st_size) > options.max_file_bytes) {
    return std::unexpected(Error(fmt::format("{} is {} bytes, more than the {} bytes kiv copies of it",
                                             escaped_path(name), status.st_size, options.max_file_bytes),
                                 EFBIG));
  }
  if (auto parent = make_directories(destination.parent_path()); !parent) return parent;
  // Created private and exclusively: the content may be a credential, and nothing is
  // expected at the destination inside a fresh staging directory.
  UniqueFd target(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return os_failure(errno);
  // What the file occupies, not its length: holes are not copied.
  const auto allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
  const auto needed = std::min(allocated, static_cast<std::uint64_t>(status.st_size));
  if (auto room = require_free_space(target.get(), needed, options, destination); !room) return room;
  if (auto copied = copy_contents(source.get(), target.get(), status.st_size); !copied) return copied;
  if (fchmod(target.get(), status.st_mode & 0777) != 0) return os_failure(errno);
  return {};
}

namespace {

Result<void> copy_link_at(int parent_fd, const char* name, const fs::path& destination) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(parent_fd, name, target.data(), target.size());
    if (length < 0) return os_failure(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (auto parent = make_directories(destination.parent_path()); !parent) return parent;
  if (symlink(target.c_str(), destination.c_str()) != 0) return os_failure(errno);
  return {};
}

/// `copy_path_preserving_mode` for the entry `name` of `parent_fd`.
Result<void> copy_entry_preserving_mode(int parent_fd, const char* name, const fs::path& destination,
                                        const TreeCopyOptions& options) {
  auto status = entry_status(parent_fd, name);
  if (!status) return std::unexpected(status.error());
  if (S_ISREG(status->st_mode)) return copy_file_at(parent_fd, name, destination, options, O_NOFOLLOW);
  if (S_ISLNK(status->st_mode)) return copy_link_at(parent_fd, name, destination);
  if (auto created = make_directories(destination); !created) return created;
  auto directory = open_directory_at(parent_fd, name);
  if (!directory) return std::unexpected(directory.error());
  auto names = list_directory(directory->get());
  if (!names) return std::unexpected(names.error());
  for (const std::string& entry : *names) {
    if (auto copied = copy_entry_preserving_mode(directory->get(), entry.c_str(), destination / entry, options);
        !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace

/// `copy_dir_recursive` for the open directory `dir_fd`.
Result<void> copy_directory_contents(int dir_fd, const fs::path& destination, const TreeCopyOptions& options) {
  if (auto created = make_directories(destination); !created) return created;
  auto names = list_directory(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const std::string& entry : *names) {
    auto status = entry_status(dir_fd, entry.c_str());
    if (!status) return std::unexpected(status.error());
    Result<void> copied;
    if (S_ISDIR(status->st_mode)) {
      auto sub = open_directory_at(dir_fd, entry.c_str());
      if (!sub) return std::unexpected(sub.error());
      copied = copy_directory_contents(sub->get(), destination / entry, options);
    } else if (S_ISREG(status->st_mode)) {
      copied = copy_file_at(dir_fd, entry.c_str(), destination / entry, options, O_NOFOLLOW);
    }
    if (!copied) return copied;
  }
  return {};
}

Result<void> copy_path_preserving_mode(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       const TreeCopyOptions& options) {
  return copy_entry_preserving_mode(AT_FDCWD, source.c_str(), destination, options);
}

Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const TreeCopyOptions& options) {
  auto directory = open_directory_at(AT_FDCWD, source.c_str());
  if (!directory) return std::unexpected(directory.error());
  return copy_directory_contents(directory->get(), destination, options);
}

}  // namespace kiv
