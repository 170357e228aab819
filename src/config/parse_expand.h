#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.h"
#include "util/error.h"
#include "util/paths.h"

namespace kiv {

/// What expansion reads from the host: environment variables and the home directory (through
/// `HostFacts`) and the current directory. `real()` reads the process's own at each call;
/// tests supply fixed values.
struct ExpansionHost {
  HostFacts facts;
  std::function<Result<std::filesystem::path>()> current_dir;

  static ExpansionHost real();
};

/// "~" alone or a leading "~/" replaced by the home directory; any other value unchanged.
/// Fails with `Invalid` "cannot determine home directory" when a tilde needs a home that
/// cannot be found.
ConfigResult<std::string> expand_home(std::string_view value, const HostFacts& facts);

/// `$NAME` and `${NAME}` replaced by the variable's value when it is set and valid UTF-8;
/// anything else (unset variables, an unterminated "${", a "$" before another character) is
/// copied unchanged. Inserted values are not expanded again. Cannot fail.
std::string expand_env_vars(std::string_view value, const HostFacts& facts);

/// `value` made absolute without touching the file system: relative paths are joined to the
/// current directory, "." components and repeated separators dropped, ".." kept, a trailing
/// separator kept, exactly two leading separators kept. Fails with the error text
/// "cannot make an empty path absolute" for an empty value, or the current directory's error.
Result<std::string> make_absolute_lexically(std::string_view value, const ExpansionHost& host);

/// Tilde, then variables, then `make_absolute_lexically`. A failure of the last step is
/// "{label}: failed to resolve path '{value as written}': {reason}" (the value escaped for
/// display); a control character in the value as written or as expanded is refused under
/// `label` (`refuse_control_characters`).
ConfigResult<std::filesystem::path> resolve_config_path(std::string_view value, std::string_view label,
                                                        const ExpansionHost& host);

/// `resolve_config_path` for a path that must not depend on the directory kiv is started in:
/// the value after tilde and variable expansion must be absolute, else "{label} must be an
/// absolute path after ~ and variable expansion, got '{value as written}'", followed by
/// " (expanded to '{expanded}')" when expansion changed it (both escaped for display).
ConfigResult<std::filesystem::path> resolve_absolute_config_path(std::string_view value, std::string_view label,
                                                                 const ExpansionHost& host);

/// A program setting: blank fails with "{label} must be a non-empty string"; a value without
/// "/" that does not begin with "~" stays as written (found through PATH later); anything else
/// is resolved as a path and returned as text (non-UTF-8 bytes replaced by U+FFFD).
ConfigResult<std::string> resolve_command_path(std::string_view value, std::string_view label,
                                               const ExpansionHost& host);

/// The list unchanged when no element is blank or holds a control character; else
/// "{label}[{i}] must be a non-empty string" (or the control-character refusal) for the first
/// such element.
ConfigResult<std::vector<std::string>> validate_string_list(const std::vector<std::string>& values,
                                                            std::string_view label);

/// The `[sandbox].extra_dnf_packages` list unchanged when every element is a package name.
ConfigResult<std::vector<std::string>> validate_extra_dnf_packages(const std::vector<std::string>& packages);

/// Whether `name` is a non-empty ASCII word that starts with a letter or digit and continues
/// with letters, digits, "+", "-", "." or "_" (nothing an option parser or shell could read).
bool is_valid_package_name(std::string_view name);

/// Refuses a value holding a NUL byte or any other control character except tab (C0, DEL,
/// C1): such a value would be cut short, or change what a path, a container path or an
/// environment entry means further on. "{label} must not contain a NUL byte or other control
/// characters".
ConfigResult<void> refuse_control_characters(std::string_view value, std::string_view label);

/// The message for a blank value under `label`: "{label} must be a non-empty string".
std::unexpected<ConfigError> non_empty_failure(std::string_view label);

}  // namespace kiv
