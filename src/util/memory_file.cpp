/*
 * Creates an anonymous in-memory file and reads it back through the same descriptor.
 */
#include "util/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_io.h"

namespace kiv {

Result<MemoryFile> MemoryFile::create(const char* name) {
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC));
  if (!fd) return os_failure(errno);
  return MemoryFile(std::move(fd));
}

Result<std::string> MemoryFile::content(std::size_t max_bytes) const {
  // A child that inherited the descriptor shares its offset, so its writes leave it at their end;
  // reading must start from zero.
  if (lseek(fd_.get(), 0, SEEK_SET) != 0) return os_failure(errno);
  return read_to_end(fd_.get(), max_bytes);
}

}  // namespace kiv
