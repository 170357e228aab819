#pragma once

#include <string>
#include <vector>

#include "cli_node/command_line.h"
#include "util/error.h"

namespace kiv {

/// Exit codes of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_CODE = 1;
inline constexpr int EXIT_USAGE = 2;

/// The whole program: parses `arguments` (without the program name), starts the release check
/// unless the answer is only the usage text, acts once, prints the release notice where it
/// belongs and returns the exit code.
int run_program(const std::vector<std::string>& arguments);

/// Runs one parsed subcommand and returns its exit code.
int dispatch_command(Command command);

/// Whether the release notice is left out after `command` (its output may be sourced or
/// parsed).
bool skips_release_notice(const Command& command);

}  // namespace kiv
