/*
 * The path forms open the target's parent directory and pass that descriptor with the bare file
 * name to `atomic_write_file_at`, which creates a temporary file, writes it and commits it under
 * the name.
 */
#include "util/atomic_file.h"

#include <fcntl.h>

#include <cerrno>

#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv {

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode) {
  std::filesystem::path directory = target.parent_path();
  // A bare name such as "notes.txt" has an empty parent path, and opening an empty path fails with
  // ENOENT.
  if (directory.empty()) directory = ".";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());
  UniqueFd directory_fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd) return os_failure(errno);
  return atomic_write_file_at(directory_fd.get(), target.filename().native(), contents, mode);
}

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents) {
  return atomic_write_file(target, contents, 0600);
}

Result<void> atomic_write_file_at(int dir_fd, std::string_view name, std::string_view contents,
                                  std::optional<unsigned> mode, Durability durability) {
  auto temporary = TemporaryFile::create_replacement(dir_fd, mode);
  // Each step returns its error at once, so `commit` is reached only after the whole write
  // succeeded.
  if (!temporary) return std::unexpected(temporary.error());
  if (auto written = temporary->write(contents); !written) return written;
  return temporary->commit(std::string(name), durability);
}

}  // namespace kiv
