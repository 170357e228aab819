#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/random_name.h"
#include "util/unique_fd.h"

namespace kiv {

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());

  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = directory / (".tmp" + random_alphanumeric(6));
    fd.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return os_failure(errno);
  }
  if (!fd) return os_failure(EEXIST);

  auto discard = [&](int error_number) {
    fd.reset();
    unlink(temporary.c_str());
    return os_failure(error_number);
  };
  std::string_view remaining = contents;
  while (!remaining.empty()) {
    ssize_t written = write(fd.get(), remaining.data(), remaining.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    remaining.remove_prefix(static_cast<std::size_t>(written));
  }
  if (mode != 0600 && fchmod(fd.get(), mode) != 0) return discard(errno);
  if (rename(temporary.c_str(), target.c_str()) != 0) return discard(errno);
  fd.reset();
  return {};
}

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents) {
  return atomic_write_file(target, contents, 0600);
}

}  // namespace kiv
