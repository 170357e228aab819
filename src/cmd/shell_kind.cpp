/*
 * Turns shell names into enumerators and back, and builds the `--shell` option on that, with
 * separate errors for a missing value and an unknown name.
 */
#include "cmd/shell_kind.h"

namespace kiv {

std::string_view format_shell_kind(ShellKind shell) {
  switch (shell) {
    case ShellKind::fish: return "fish";
    case ShellKind::zsh: return "zsh";
    case ShellKind::bash: return "bash";
  }
  // Reached only by a value outside the three enumerators; without it control would run off the
  // end.
  return "bash";
}

std::optional<ShellKind> parse_shell_kind(std::string_view text) {
  if (text == "fish") return ShellKind::fish;
  if (text == "zsh") return ShellKind::zsh;
  if (text == "bash") return ShellKind::bash;
  return std::nullopt;
}

std::optional<Parsed<ShellKind>> match_shell_option(const std::string& argument, ArgumentStream& rest) {
  auto match = match_value_option("--shell", argument, rest, false);
  if (!match.matched) return std::nullopt;
  if (!match.value) return usage_error(ParseErrorKind::missing_shell_value);
  auto shell = parse_shell_kind(*match.value);
  if (!shell) return usage_error(ParseErrorKind::invalid_shell, *match.value);
  return *shell;
}

}  // namespace kiv
