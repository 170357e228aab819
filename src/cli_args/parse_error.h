#pragma once

#include <string>
#include <string_view>

namespace kiv {

/// The command line's usage errors, in their fixed order; `help_requested` stands for help.
enum class ParseErrorKind {
  help_requested,
  missing_agent,
  missing_agent_value,
  missing_config_value,
  missing_packages_value,
  missing_catalog_path,
  missing_node_command,
  missing_node_version,
  missing_env_value,
  missing_op_secret_set_value,
  missing_shell_value,
  missing_mode_value,
  missing_add_dir_value,
  invalid_agent,
  invalid_env_assignment,
  reserved_env_prefix,
  invalid_shell,
  invalid_mode,
  unexpected_flag,
  unexpected_positional,
};

/// One usage error; the last seven kinds carry the offending text.
struct ParseError {
  ParseErrorKind kind;
  std::string value;

  /// The error's fixed message, with the carried text inserted unchanged.
  std::string message() const;

  bool operator==(const ParseError&) const = default;
};

/// The usage text, printed unchanged for help and after every usage error.
std::string_view usage_text();

}  // namespace kiv
