#pragma once

#include <string_view>

#include "util/error.h"

namespace kiv {

/// Writes all of `text` to `fd`, retrying short writes and EINTR. With SIGPIPE ignored, a
/// closed reader comes back as an error value.
Result<void> write_all(int fd, std::string_view text);

/// `write_all` to standard output / standard error.
Result<void> write_stdout(std::string_view text);
Result<void> write_stderr(std::string_view text);

}  // namespace kiv
