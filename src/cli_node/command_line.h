#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/agent_kind.h"
#include "cli_node/parse_error.h"

namespace kiv {

/// A run request: which agent to start and how.
struct RunArgs {
  std::vector<std::string> add_dirs;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> op_secret_sets;
  /// The agent's default arguments first when --defaults was given, then everything after "--".
  std::vector<std::string> passthrough;
  std::optional<std::string> config_path;
  bool browser = false;
  bool tmux = false;
  bool psp = false;
  bool psp_keep = false;
  bool yolo = false;
  bool root = false;
  bool lockdown = false;
  bool wayland_passthrough = false;
  bool stop_when_done = false;
  AgentKind agent = AgentKind::shell;

  bool operator==(const RunArgs&) const = default;
};

enum class ShellKind { fish, zsh, bash };
enum class AliasMode { wrappers, aliases, both };

std::string_view format_shell_kind(ShellKind shell);

struct UpdateImageOptions {
  std::optional<std::string> config_path;
  bool keep_existing = false;
  bool operator==(const UpdateImageOptions&) const = default;
};

struct InstallOptions {
  bool link_self = false;
  bool force = false;
  bool add_agent_mounts = false;
  bool operator==(const InstallOptions&) const = default;
};

struct CreateAliasesOptions {
  bool force = false;
  AliasMode mode = AliasMode::wrappers;
  std::optional<ShellKind> shell;  ///< nothing: detect from $SHELL
  bool operator==(const CreateAliasesOptions&) const = default;
};

struct ToolsOptions {
  std::string catalog_path;
  std::optional<std::string> config_path;
  bool operator==(const ToolsOptions&) const = default;
};

/// `node install <version>` or `node list`.
struct NodeCommand {
  enum class Action { install, list };
  Action action = Action::list;
  std::string version;  ///< only for install
  std::optional<std::string> config_path;
  bool operator==(const NodeCommand&) const = default;
};

struct SetupCommand {
  bool operator==(const SetupCommand&) const = default;
};
struct DoctorCommand {
  bool operator==(const DoctorCommand&) const = default;
};
struct UpdateImageCommand {
  UpdateImageOptions options;
  bool operator==(const UpdateImageCommand&) const = default;
};
/// The deprecated spelling of update-image.
struct UpdateCommand {
  UpdateImageOptions options;
  bool operator==(const UpdateCommand&) const = default;
};
struct UpdateAgentsCommand {
  std::optional<std::string> config_path;
  bool operator==(const UpdateAgentsCommand&) const = default;
};
struct InstallCommand {
  InstallOptions options;
  bool operator==(const InstallCommand&) const = default;
};
struct UninstallCommand {
  bool operator==(const UninstallCommand&) const = default;
};
struct CreateAliasesCommand {
  CreateAliasesOptions options;
  bool operator==(const CreateAliasesCommand&) const = default;
};
struct CompletionsCommand {
  ShellKind shell = ShellKind::bash;
  bool operator==(const CompletionsCommand&) const = default;
};
struct ConfigCommand {
  bool operator==(const ConfigCommand&) const = default;
};
struct ToolsCommand {
  ToolsOptions options;
  bool operator==(const ToolsCommand&) const = default;
};
struct NodeRuntimeCommand {
  NodeCommand command;
  bool operator==(const NodeRuntimeCommand&) const = default;
};

/// A subcommand with its options; the alternative's index is the subcommand's fixed tag.
using Command = std::variant<SetupCommand, DoctorCommand, UpdateImageCommand, UpdateCommand, UpdateAgentsCommand,
                             InstallCommand, UninstallCommand, CreateAliasesCommand, CompletionsCommand,
                             ConfigCommand, ToolsCommand, NodeRuntimeCommand>;

/// Exactly one of: a run request, a subcommand, a usage error (help included).
using ParseOutcome = std::variant<RunArgs, Command, ParseError>;

/// Parses the arguments that follow the program name. Prints nothing.
ParseOutcome parse_command_line(const std::vector<std::string>& arguments);

/// Splits NAME=VALUE; refuses a malformed name and names under the reserved KIV_ prefix.
std::variant<std::pair<std::string, std::string>, ParseError> parse_env_assignment(const std::string& text);

/// The arguments --defaults puts in front of the passthrough list for `agent`.
std::vector<std::string> default_agent_args(AgentKind agent);

}  // namespace kiv
