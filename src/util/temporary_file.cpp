#include "util/temporary_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/output.h"
#include "util/random_name.h"

namespace kiv {

Result<TemporaryFile> TemporaryFile::create_at(const std::filesystem::path& path, unsigned mode) {
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return os_failure(errno);
  TemporaryFile created(path, std::move(file));
  // The umask may have narrowed the mode; it is never wider than asked for.
  if (fchmod(created.fd(), mode) != 0) return os_failure(errno);
  return created;
}

Result<TemporaryFile> TemporaryFile::create_in(const std::filesystem::path& directory, std::string_view prefix,
                                               unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto created = create_at(directory / (std::string(prefix) + random_alphanumeric(6)), mode);
    if (created || created.error().os_code != EEXIST) return created;
  }
  return os_failure(EEXIST);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  file_.reset();
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

Result<void> TemporaryFile::write(std::string_view text) { return write_all(file_.get(), text); }

Result<void> TemporaryFile::commit(const std::filesystem::path& target) {
  file_.reset();
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int error = errno;
    discard();
    return os_failure(error);
  }
  path_.clear();
  return {};
}

}  // namespace kiv
