/*
 * Maps a regular file read-only and unmaps it once: a move takes the pointer and leaves null
 * behind, which the destructor skips.
 */
#include "util/mapped_file.h"

#include <sys/mman.h>

#include <utility>

#include "util/file_io.h"

namespace kiv {

Result<MappedFile> MappedFile::open_at(int dir_fd, std::string_view name, std::size_t max_bytes) {
  auto opened = open_regular_file_at(dir_fd, name);
  if (!opened) return std::unexpected(opened.error());
  const auto& [fd, size] = *opened;
  if (size > max_bytes) return fail("file is larger than {} bytes", max_bytes);
  // mmap refuses a length of zero, so an empty file becomes a value that maps nothing and has
  // empty text.
  if (size == 0) return MappedFile();
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return os_failure(errno);
  // The mapping stays valid once the descriptor is closed, so only address and size are kept.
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
