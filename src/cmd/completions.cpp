/*
 * Parses the options of the completions command and writes the embedded script for the chosen
 * shell to standard output. Parsing only picks the shell; nothing is written until the command
 * runs.
 */
#include "cmd/completions.h"

#include "assets/embedded.h"
#include "cmd/command_support.h"
#include "util/output.h"

namespace kiv {

std::string_view completion_script(ShellKind shell) {
  switch (shell) {
    case ShellKind::fish: return embedded_asset("completions/kiv.fish");
    case ShellKind::zsh: return embedded_asset("completions/_kiv");
    case ShellKind::bash: return embedded_asset("completions/kiv.bash");
  }
  return {};
}

Result<void> print_completion_script(ShellKind shell) {
  auto written = write_stdout(completion_script(shell));
  if (!written) return fail("I/O error: {}", written.error().display());
  return {};
}

Parsed<CompletionsCommand> parse_completions_args(ArgumentStream& rest) {
  std::optional<ShellKind> chosen;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(ParseErrorKind::help_requested);
    // An empty result means the word is not the shell option; otherwise it holds the shell or the
    // usage error to return.
    if (auto shell = match_shell_option(*argument, rest)) {
      if (auto* failure = std::get_if<ParseError>(&*shell)) return *failure;
      // When the option is repeated, the last shell wins.
      chosen = std::get<ShellKind>(*shell);
      continue;
    }
    return unrecognised_argument(*argument);
  }
  // Without this check the bash default in CompletionsCommand could not be told from a real
  // choice.
  if (!chosen) return usage_error(ParseErrorKind::missing_shell_value);
  return CompletionsCommand{*chosen};
}

int run_completions_command(const CompletionsCommand& command) {
  return report_command_error("completions", print_completion_script(command.shell));
}

}  // namespace kiv
