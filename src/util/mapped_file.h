#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// A regular file of the user's own, read through a read-only mapping rather than copied:
/// its pages are the page cache's, so a file of a few hundred kilobytes costs no fresh memory.
/// Only for files that are replaced by a rename, never written in place: a file cut short
/// under the mapping would fault its reader. Not copyable; a moved-from value maps nothing.
class MappedFile {
 public:
  /// `name` in the directory `dir_fd`, when it is a regular file of at most `max_bytes`; opened
  /// and refused as `read_regular_file_at` does.
  static Result<MappedFile> open_at(int dir_fd, std::string_view name, std::size_t max_bytes);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  /// The file's content as it was mapped.
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kiv
