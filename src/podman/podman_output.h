#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// Runs podman with `args` (standard input empty, both outputs captured) and waits for it.
/// Gives its standard output when it exits with 0. Fails with the operating system's text
/// when podman cannot start, "podman output is not valid UTF-8" for such output, and
/// "podman {args joined by blanks} failed: {`podman_error_text` of its standard error}" for
/// any other end.
Result<std::string> run_podman_output(const PodmanHost& host, const std::vector<std::string>& args);

/// podman's error output as it goes into a message: bytes that are not UTF-8 replaced, the
/// trailing line break (and any white space after the text) dropped.
std::string podman_error_text(std::string_view error_output);

}  // namespace kiv
