#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli_args/parse_error.h"
#include "cmd/completions.h"
#include "cmd/config_command.h"
#include "cmd/create_aliases.h"
#include "cmd/doctor.h"
#include "cmd/install.h"
#include "cmd/node.h"
#include "cmd/setup.h"
#include "cmd/tools.h"
#include "cmd/update.h"
#include "cmd/update_agents/update_agents.h"
#include "run/run_args.h"

namespace kiv {

/// A subcommand with its options; the alternative's index is the subcommand's fixed tag.
using Command = std::variant<SetupCommand, DoctorCommand, UpdateImageCommand, UpdateCommand, UpdateAgentsCommand,
                             InstallCommand, UninstallCommand, CreateAliasesCommand, CompletionsCommand, ConfigCommand,
                             ToolsCommand, NodeRuntimeCommand>;

/// Exactly one of: a run request, a subcommand, a usage error (help included).
using ParseOutcome = std::variant<RunArgs, Command, ParseError>;

/// Parses the arguments that follow the program name: the first word picks a subcommand
/// whose own parser reads the rest; anything else is a run request. Prints nothing.
ParseOutcome parse_command_line(const std::vector<std::string>& arguments);

}  // namespace kiv
