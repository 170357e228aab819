#include "assets/asset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "util/atomic_file.h"
#include "util/directory_fd.h"

namespace kiv {

Result<void> create_asset_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());
  return {};
}

namespace {

/// Whether `name` in `dir_fd` is already exactly what a rewrite would leave there: a regular
/// file of this user's with no other name, permissions `mode` (any, when none is given) and
/// the bytes of `content`. It is opened without following a link and without blocking on a
/// FIFO, and read no further than `content` is long.
bool already_written(int dir_fd, const std::string& name, std::string_view content, std::optional<unsigned> mode) {
  UniqueFd file(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return false;
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_uid != geteuid() || static_cast<std::uint64_t>(status.st_size) != content.size() ||
      (mode && (status.st_mode & 07777) != *mode)) {
    return false;
  }
  std::string existing(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < existing.size()) {
    ssize_t count = read(file.get(), existing.data() + got, existing.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  return got == content.size() && std::string_view(existing).substr(0, got) == content;
}

/// Makes room for the file at `name` below the trusted root: whatever is there and is not a
/// regular file goes, without following a link.
Result<void> clear_non_file(int dir_fd, const std::string& name) {
  struct stat status {};
  if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(errno);
  }
  if (S_ISREG(status.st_mode)) return {};
  return remove_tree_at(dir_fd, name.c_str());
}

Result<void> write_asset_file_in(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                                 std::optional<unsigned> mode, Warnings* warnings) {
  auto opened = warnings == nullptr
                    ? open_directory_beneath(directory.root, directory.below, LinkInPath::replace)
                    : open_directory_beneath(directory.root, directory.below, LinkInPath::replace,
                                             MissingDirectories::create, *warnings);
  if (!opened) return std::unexpected(opened.error());
  const std::string name(file_name);
  // Most runs find their files as the last run left them; renaming a copy over each one
  // again cost a run about a millisecond.
  if (already_written(opened->get(), name, content, mode)) return {};
  if (!directory.below.empty()) {
    if (auto cleared = clear_non_file(opened->get(), name); !cleared) return cleared;
  }
  if (!mode) {
    // A rewrite without a mode keeps the permissions the file had, as truncating it would.
    struct stat status {};
    if (fstatat(opened->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      mode = status.st_mode & 0777;
    }
  }
  return atomic_write_file_at(opened->get(), file_name, content, mode,
                              directory.durable ? Durability::synced : Durability::none);
}

}  // namespace

Result<void> write_asset_file(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                              std::optional<unsigned> mode) {
  return write_asset_file_in(directory, file_name, content, mode, nullptr);
}

Result<void> write_asset_file(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                              std::optional<unsigned> mode, Warnings& warnings) {
  return write_asset_file_in(directory, file_name, content, mode, &warnings);
}

AssetFileState asset_file_state(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                                std::optional<unsigned> mode) {
  auto opened =
      open_directory_beneath(directory.root, directory.below, LinkInPath::refuse, MissingDirectories::fail);
  if (!opened) {
    switch (opened.error().os_code) {
      case ENOENT: return AssetFileState::missing;
      case ELOOP: return AssetFileState::link_on_the_way;
      default: return AssetFileState::not_a_file;
    }
  }
  const std::string name(file_name);
  struct stat status {};
  if (fstatat(opened->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? AssetFileState::missing : AssetFileState::not_a_file;
  }
  if (!S_ISREG(status.st_mode)) return AssetFileState::not_a_file;
  return already_written(opened->get(), name, content, mode) ? AssetFileState::written : AssetFileState::other_file;
}

}  // namespace kiv
