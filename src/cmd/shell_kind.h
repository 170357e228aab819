#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli_args/argument_stream.h"

namespace kiv {

/// A shell the program writes completion scripts or aliases for.
enum class ShellKind { fish, zsh, bash };

/// "fish", "zsh" or "bash".
std::string_view format_shell_kind(ShellKind shell);

/// The shell named exactly `text`.
std::optional<ShellKind> parse_shell_kind(std::string_view text);

/// Reads `--shell NAME` when `argument` is that option; nothing when it is not.
std::optional<Parsed<ShellKind>> match_shell_option(const std::string& argument, ArgumentStream& rest);

}  // namespace kiv
