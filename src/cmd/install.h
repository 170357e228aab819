#pragma once

#include <filesystem>
#include <string>

#include "cli_args/argument_stream.h"
#include "util/error.h"
#include "util/paths.h"

namespace kiv {

struct InstallOptions {
  bool link_self = false;
  bool force = false;
  bool add_agent_mounts = false;
  bool operator==(const InstallOptions&) const = default;
};

/// `install [--link-self] [--force] [--add-agent-mounts]`.
struct InstallCommand {
  InstallOptions options;
  bool operator==(const InstallCommand&) const = default;
};

/// `uninstall`.
struct UninstallCommand {
  bool operator==(const UninstallCommand&) const = default;
};

/// Parses the options after `install`.
Parsed<InstallCommand> parse_install_args(ArgumentStream& rest);

/// The failure of `install` and `uninstall`.
struct InstallError {
  enum class Kind {
    home_unknown,  ///< the home directory cannot be determined
    io,            ///< a file system operation failed; `io_error` says which way
  };
  Kind kind = Kind::io;
  Error io_error{""};

  static InstallError home_unknown() { return {Kind::home_unknown, Error("")}; }
  static InstallError io(Error error) { return {Kind::io, std::move(error)}; }

  /// "could not determine home directory" or "install I/O error: " and the I/O error's text.
  std::string display() const;
};

template <typename T>
using InstallResult = std::expected<T, InstallError>;

/// Prepares the user's host without reading the configuration: ~/.config/kiv with the image
/// build files (only kiv's own are rewritten: "Kept your own Containerfile: <path>" for the
/// user's, a warning for an edited one of kiv's, kept as Containerfile.replaced-<n>, and one for
/// each file beside kiv's that is not kiv's), the pi agent directory (`KIV_AGENT_DIR`, else
/// ~/.config/kiv/pi) with the guard extension and, when missing, the settings template, the Claude hook and plugin in
/// ~/.config/kiv/kiv-hooks; optionally appends the default agent mounts to
/// ~/.config/kiv/config.toml and links the running executable as ~/.local/bin/kiv. Progress
/// goes to standard output, warnings to standard error; the closing lines point to choosing
/// `[sandbox].enabled_agents` before `kiv doctor`. The first I/O failure ends it; what was
/// written before stays.
InstallResult<void> run_install(const InstallOptions& options, const HostFacts& facts = HostFacts::real());

/// Reserved: checks that the home directory is known, prints "Uninstall complete." and
/// removes nothing.
InstallResult<void> run_uninstall(const HostFacts& facts = HostFacts::real());

/// Appends one `[[agent_mount]]` entry per default agent mount to the configuration file,
/// unless every default container path already appears there as `container = "<path>"`. A
/// missing file is only a warning. The file is rewritten in place; a file that is not UTF-8
/// is an error.
Result<void> append_default_agent_mounts(const std::filesystem::path& config_path);

/// Links the running executable (canonical path) at `link_path`. A build-tree executable, an
/// existing link to something else or another file (without `force`), and a directory (even
/// with `force`) are refused with a warning, not an error. Failing to find the executable or
/// to remove or create the link is the error.
Result<void> link_self_into_bin(const std::filesystem::path& link_path, bool force);

/// `link_self_into_bin` for a given executable path, which is taken as it is.
Result<void> link_executable_into_bin(const std::filesystem::path& link_path, const std::filesystem::path& executable,
                                      bool force);

/// Removes `config_dir` when it is a symbolic link to the legacy configuration directory
/// `legacy_dir` (the link only, not its target) and says so; a link anywhere else is the
/// user's own (a dotfiles checkout, say) and is kept, and that is said too. Every failure is
/// ignored.
void remove_legacy_config_symlink(const std::filesystem::path& config_dir, const std::filesystem::path& legacy_dir);

/// The legacy configuration directory that older versions linked ~/.config/kiv to: ".kiv"
/// under the home directory.
std::filesystem::path legacy_config_dir(const std::filesystem::path& home);

/// Runs `install`; its exit code.
int run_install_command(const InstallCommand& command);

/// Runs `uninstall`; its exit code.
int run_uninstall_command(const UninstallCommand& command);

}  // namespace kiv
