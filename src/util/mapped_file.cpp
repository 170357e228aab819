#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "util/unique_fd.h"

namespace kiv {

Result<MappedFile> MappedFile::open_at(int dir_fd, std::string_view name, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO.
  UniqueFd fd(openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return os_failure(errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size > max_bytes) return fail("file is larger than {} bytes", max_bytes);
  if (size == 0) return MappedFile();
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return os_failure(errno);
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

}  // namespace kiv
