#include "util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/temporary_file.h"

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
  auto temporary = TemporaryFile::create_in(dir_fd, ".tmp", mode);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto written = temporary->write(contents); !written) return written;
  return temporary->commit(std::string(name));
}

}  // namespace kiv
