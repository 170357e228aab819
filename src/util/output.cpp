/*
 * Keeps calling write until the text is used up, so success means every byte was accepted; after a
 * failure part of the text may already be out.
 */
#include "util/output.h"

#include <unistd.h>

#include <cerrno>

namespace kiv {

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

}  // namespace kiv
