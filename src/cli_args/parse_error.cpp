/*
 * Turns a usage error into the message shown to the user and supplies the usage text that goes
 * with it. The kind alone picks the wording; the carried text is filled in only for the last group
 * of kinds. Nothing here prints or exits: the caller chooses the stream and the exit code.
 */
#include "cli_args/parse_error.h"

#include <fmt/format.h>

#include "assets/embedded.h"

namespace kiv {

std::string ParseError::message() const {
  switch (kind) {
    // print_usage handles this kind before asking for a message, so help is not shown as an error
    // there.
    case ParseErrorKind::help_requested: return "help requested";
    case ParseErrorKind::missing_agent:
      return "missing required argument: --agent <pi|claude|codex|gemini|opencode|shell>";
    case ParseErrorKind::missing_agent_value: return "missing value for --agent";
    case ParseErrorKind::missing_config_value: return "missing value for --config";
    case ParseErrorKind::missing_packages_value: return "missing value for --packages";
    case ParseErrorKind::missing_catalog_path:
      return "missing tool catalog JSON path (use `kiv tools <path>` or `kiv tools --packages <path>`)";
    case ParseErrorKind::missing_node_command:
      return "missing Node runtime command (expected `install <version>` or `list`)";
    case ParseErrorKind::missing_node_version: return "missing Node version for `node install`";
    case ParseErrorKind::missing_env_value: return "missing value for --env (expected NAME=VALUE)";
    case ParseErrorKind::missing_op_secret_set_value: return "missing value for --op-secret-set / -1";
    case ParseErrorKind::missing_shell_value: return "missing value for --shell";
    case ParseErrorKind::missing_mode_value: return "missing value for --mode";
    case ParseErrorKind::missing_add_dir_value: return "missing value for --add-dir / -d";
    // From here on the message quotes the carried text. It is passed as a format argument, so
    // braces in it are printed as they stand.
    case ParseErrorKind::invalid_agent: return fmt::format("invalid agent '{}'", value);
    case ParseErrorKind::invalid_env_assignment:
      return fmt::format("invalid environment assignment '{}' (expected NAME=VALUE)", value);
    case ParseErrorKind::reserved_env_prefix:
      return fmt::format("environment variable '{}' uses the reserved KIV_ prefix", value);
    case ParseErrorKind::invalid_shell: return fmt::format("invalid shell '{}' (expected fish|zsh|bash)", value);
    case ParseErrorKind::invalid_mode: return fmt::format("invalid mode '{}' (expected wrappers|aliases|both)", value);
    case ParseErrorKind::unexpected_flag: return fmt::format("unexpected flag '{}'", value);
    // An empty word is reported here too and shows as ''.
    case ParseErrorKind::unexpected_positional:
      return fmt::format("unexpected positional argument '{}' (use '--' before passthrough args)", value);
  }
  // Reached only when kind holds a value outside the enumeration, since each enumerator returns
  // above.
  return "unknown usage error";
}

std::string_view usage_text() { return embedded_asset("usage.txt"); }

}  // namespace kiv
