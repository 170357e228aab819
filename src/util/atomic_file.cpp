#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/output.h"
#include "util/random_name.h"
#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv {

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());

  auto temporary = TemporaryFile::create_in(directory, ".tmp");
  if (!temporary) return std::unexpected(temporary.error());
  if (auto written = temporary->write(contents); !written) return written;
  if (mode != 0600 && fchmod(temporary->fd(), mode) != 0) return os_failure(errno);
  return temporary->commit(target);
}

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents) {
  return atomic_write_file(target, contents, 0600);
}

Result<void> atomic_write_file_at(int dir_fd, std::string_view name, std::string_view contents,
                                  std::optional<unsigned> mode) {
  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporary = ".tmp" + random_alphanumeric(6);
    file.reset(openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return os_failure(errno);
  }
  if (!file) return os_failure(EEXIST);
  auto discard = [&](int error) {
    file.reset();
    unlinkat(dir_fd, temporary.c_str(), 0);
    return os_failure(error);
  };
  if (auto written = write_all(file.get(), contents); !written) return discard(written.error().os_code);
  if (mode && fchmod(file.get(), *mode) != 0) return discard(errno);
  file.reset();
  if (renameat(dir_fd, temporary.c_str(), dir_fd, std::string(name).c_str()) != 0) return discard(errno);
  return {};
}

}  // namespace kiv
