#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// An anonymous file in memory (close-on-exec) that a child writes one of its streams to,
/// read back once the child has ended: unlike a pipe it never makes the child wait for a
/// reader, so the child can be left to run while we do other things.
class MemoryFile {
 public:
  /// A new empty file; `name` shows only in /proc. Fails with the operating system's reason.
  static Result<MemoryFile> create(const char* name);

  /// The descriptor to hand to the child (`Stdio::file`).
  int fd() const { return fd_.get(); }

  /// Everything written to the file so far, from its start, when it is at most `max_bytes`;
  /// a longer content fails.
  Result<std::string> content(std::size_t max_bytes) const;

 private:
  explicit MemoryFile(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace kiv
