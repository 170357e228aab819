#pragma once

#include <string_view>

#include "cli_node/command_line.h"
#include "util/error.h"

namespace kiv {

/// The stored completion script for `shell`.
std::string_view completion_script(ShellKind shell);

/// Writes the completion script for `shell` to standard output, unchanged. Fails with
/// "I/O error: ..." when standard output cannot be written.
Result<void> print_completion_script(ShellKind shell);

}  // namespace kiv
