#pragma once

// What `kiv config` does before the full-screen editor takes over the terminal: it offers a
// starter file when the global configuration is missing and checks that the global file and
// the repository's overlay are TOML; a file that is not gets a line-oriented recovery menu
// (external editor, restore the editor's backup, recreate, quit) on standard error and
// standard input.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_write.h"
#include "config/repo_local_config.h"
#include "process/child_process.h"
#include "util/error.h"

namespace kiv {

/// Why the file at `path` cannot be used: "failed to read {path}: {reason}" when it cannot be
/// read as UTF-8 text (read as the configuration writer reads a file of `role`), or the path,
/// an empty line and the TOML reader's report when it is not TOML. Nothing when it parses
/// (the schema is not checked). Paths and the report are escaped for the terminal.
std::optional<std::string> check_config_parses(const std::filesystem::path& path,
                                               ConfigFileRole role = ConfigFileRole::Global);

/// Trimmed, an empty answer or "y"/"yes" in any ASCII case is yes; anything else is no.
bool answer_is_yes(std::string_view answer);

/// The recovery menu's outcome when it does not fail: the file was fixed (check it again),
/// or the user quit.
enum class RecoveryOutcome { Fixed, Quit };

/// The line-oriented console of the config command: one seam, so the questions are tested
/// without a terminal.
struct ConfigConsole {
  /// Writes to standard error.
  std::function<Result<void>(std::string_view text)> write;
  /// Reads one line from standard input without its line break; nothing at end of input.
  std::function<Result<std::optional<std::string>>()> read_line;
  /// Runs `program` (one program name, never split into words) with `file` as its only
  /// argument on the inherited terminal and waits for it.
  std::function<Result<ExitStatus>(const std::string& program, const std::filesystem::path& file)> run_editor;
  /// The environment.
  std::function<std::optional<std::string>(const char* name)> getenv;

  /// Standard error, standard input, children and the process environment.
  static ConfigConsole real();
};

/// The recovery menu for the file at `path` of `role`, whose failure text is `failure`; see
/// the file comment. Restores and recreations go through the configuration writer
/// (`config/config_write`): a link at the backup counts as no backup, a linked global file
/// is restored into its target, and the overlay is only reached through its directory opened
/// without following a link. End of input quits.
Result<RecoveryOutcome> recover_broken_config(const std::filesystem::path& path, std::string_view failure,
                                              ConfigFileRole role, ConfigConsole& console);

/// What the editor is opened on once both files parse.
struct ConfigEditorStart {
  /// The starter file was created by this run: the editor's status line says so
  /// (`STARTER_CREATED_STATUS`).
  bool created_starter = false;
};

/// The status line the editor shows right after a starter file was created.
inline constexpr std::string_view STARTER_CREATED_STATUS =
    "Created starter config. Review [sandbox].auth_key and sign_key, then press Ctrl-S.";

/// Everything the config command does before opening the editor on `global_path`: the
/// starter offer when nothing exists there, then the check of the global file and (inside a
/// repository, when it exists) the overlay `local` names, each broken one going through the
/// recovery menu until both parse. Nothing means the command ends with success without the
/// editor (the starter was declined or the user quit a menu); an error ends the command with
/// it.
Result<std::optional<ConfigEditorStart>> prepare_config_files(const std::filesystem::path& global_path,
                                                              const RepoLocalConfig& local, ConfigConsole& console);

}  // namespace kiv
