#pragma once

#include <string_view>

#include "cli_args/argument_stream.h"
#include "cmd/shell_kind.h"
#include "util/error.h"

namespace kiv {

/// `completions --shell NAME`.
struct CompletionsCommand {
  ShellKind shell = ShellKind::bash;
  bool operator==(const CompletionsCommand&) const = default;
};

/// Parses the options after `completions`; `--shell` is required.
Parsed<CompletionsCommand> parse_completions_args(ArgumentStream& rest);

/// The stored completion script for `shell`.
std::string_view completion_script(ShellKind shell);

/// Writes the completion script for `shell` to standard output, unchanged. Fails with
/// "I/O error: ..." when standard output cannot be written.
Result<void> print_completion_script(ShellKind shell);

/// Prints the script; the exit code of the command.
int run_completions_command(const CompletionsCommand& command);

}  // namespace kiv
