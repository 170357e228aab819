#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_kind.h"
#include "cli_args/argument_stream.h"
#include "cmd/shell_kind.h"
#include "util/error.h"
#include "util/paths.h"

namespace kiv {

/// What `create-aliases` writes.
enum class AliasMode { wrappers, aliases, both };

struct CreateAliasesOptions {
  bool force = false;
  AliasMode mode = AliasMode::wrappers;
  std::optional<ShellKind> shell;  ///< nothing: detect from $SHELL
  bool operator==(const CreateAliasesOptions&) const = default;
};

/// `create-aliases [--force] [--mode M] [--shell S]`.
struct CreateAliasesCommand {
  CreateAliasesOptions options;
  bool operator==(const CreateAliasesCommand&) const = default;
};

/// Parses the options after `create-aliases`.
Parsed<CreateAliasesCommand> parse_create_aliases_args(ArgumentStream& rest);

/// One short command: its name, the agent and the extra arguments it passes.
struct AliasSpec {
  std::string_view name;
  std::vector<std::string_view> extra_args;
  AgentKind agent;
};

/// The fourteen aliases, in their fixed order.
const std::vector<AliasSpec>& alias_table();

inline constexpr std::string_view WRAPPER_MARKER = "# KIV_MANAGED_ALIAS";
inline constexpr std::string_view ALIAS_BLOCK_BEGIN = "# >>> kiv managed aliases >>>";
inline constexpr std::string_view ALIAS_BLOCK_END = "# <<< kiv managed aliases <<<";

/// "kiv --agent <name>[ --defaults] --[ <extra>...]".
std::string build_alias_command(const AliasSpec& item);

/// The wrapper script for `command`.
std::string wrapper_script_text(std::string_view command);

/// The managed alias block, markers included.
std::string alias_block_text();

/// `old_text` with the managed block put in place (replaced between its markers, or appended).
std::string merge_alias_block(std::string_view old_text);

/// Writes wrapper scripts and/or the alias block as the options ask, printing progress on
/// standard output and skips as warnings on standard error.
Result<void> run_create_aliases(const CreateAliasesOptions& options, const HostFacts& facts = HostFacts::real());

/// Runs the command; its exit code.
int run_create_aliases_command(const CreateAliasesCommand& command);

}  // namespace kiv
