#include "assets/asset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/output.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

// Several of these files live in directories that the sandbox can write (the pi agent
// directory, the hooks volume). A symbolic link planted at the file's name must not make
// the host write through it into some other file of the user, so the link is replaced by
// a regular file instead of followed.
Result<void> remove_symbolic_link(const std::filesystem::path& target) {
  struct stat status {};
  if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
  if (unlink(target.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  return {};
}

Result<void> write_regular_file(const std::filesystem::path& target, std::string_view content,
                                std::optional<unsigned> mode) {
  if (auto removed = remove_symbolic_link(target); !removed) return removed;
  // 0666 leaves a new file's permissions to the umask, like any program creating a file.
  UniqueFd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return os_failure(errno);
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (mode) (void)fchmod(fd.get(), *mode);
  return {};
}

}  // namespace

Result<void> create_asset_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());
  return {};
}

Result<void> write_asset_file(const std::filesystem::path& directory, std::string_view file_name,
                              std::string_view content, std::optional<unsigned> mode) {
  if (auto created = create_asset_directory(directory); !created) return created;
  return write_regular_file(directory / file_name, content, mode);
}

}  // namespace kiv
