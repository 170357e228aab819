#pragma once

// What `kiv config` does before the full-screen editor takes over the terminal: it offers a
// starter file when the global configuration is missing and checks that the global file and
// the repository's overlay are TOML; a file that is not gets a line-oriented recovery menu
// (external editor, restore the editor's backup, recreate, quit) on standard error and
// standard input.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_write.h"
#include "config/repo_local_config.h"
#include "process/child_process.h"
#include "util/error.h"

namespace kiv {

/// Why `file` cannot be used: "failed to read {path}: {reason}" when it cannot be read as
/// UTF-8 text (read as the configuration writer reads a file of its role, the overlay beneath
/// its repository's opened top level), or the path, an empty line and the TOML reader's
/// report when it is not TOML. Nothing when it parses (the schema is not checked). Paths and
/// the report are escaped for the terminal.
std::optional<std::string> check_config_parses(const ConfigFile& file);

/// Trimmed, an empty answer or "y"/"yes" in any ASCII case is yes; anything else is no.
bool answer_is_yes(std::string_view answer);

/// The recovery menu's outcome when it does not fail: the file was fixed (check it again),
/// or the user quit.
enum class RecoveryOutcome { Fixed, Quit };

/// The command line that runs the external editor `editor` (the value of `EDITOR`) on `file`,
/// as git runs its editor: a value without white space is a program name, run with the path
/// as its only argument; a value with white space is a shell command given the path as its
/// argument (`/bin/sh -c '<editor> "$@"' <editor> <path>`), so that options and quoting in it
/// work.
std::vector<std::string> editor_command(std::string_view editor, const std::filesystem::path& file);

/// The line-oriented console of the config command: one seam, so the questions are tested
/// without a terminal.
struct ConfigConsole {
  /// Writes to standard error.
  std::function<Result<void>(std::string_view text)> write;
  /// Reads one line from standard input without its line break; nothing at end of input.
  std::function<Result<std::optional<std::string>>()> read_line;
  /// Runs `argv` (an `editor_command`) on the inherited terminal and waits for it.
  std::function<Result<ExitStatus>(const std::vector<std::string>& argv)> run_editor;
  /// The environment.
  std::function<std::optional<std::string>(const char* name)> getenv;
  /// The user's private runtime directory, created; the overlay's copy for the external
  /// editor lies there.
  std::function<Result<std::filesystem::path>()> runtime_directory;
  /// This process's id, which names that copy.
  std::uint32_t process_id = 0;

  /// Standard error, standard input, children, the process environment and runtime directory.
  static ConfigConsole real();
};

/// The recovery menu for `file`, whose failure text is `failure`; see the file comment. After
/// the external editor ends the file is checked again: fixed when it parses, else the menu
/// again with the new failure text. An editor that cannot start or exits unsuccessfully is
/// said once ("the editor exited with status N"), with a hint to quote a path when `EDITOR`
/// holds white space; an overlay's copy is then not written back. The global file is edited where it is; the
/// overlay, which the sandbox can swap at any moment, is copied through its directory's
/// descriptor into a private file in the runtime directory, edited there, and written back
/// by the configuration writer only when it still holds what was copied. Where the overlay's
/// `.kiv` or file is a symbolic link, only recreating it and quitting are offered. Restores
/// and recreations go through the configuration writer (`config/config_write`): a link at the
/// backup counts as no backup, a linked global file is restored into its target; a restore
/// and a recreation keep the bytes they replace as "<name>.broken-<n>" (the first free n, or
/// the earlier copy that holds the same bytes) and name that copy. End of input quits.
Result<RecoveryOutcome> recover_broken_config(const ConfigFile& file, std::string_view failure, ConfigConsole& console);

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
/// recovery menu until both parse. An overlay that is refused (`overlay_refusal`) is not
/// checked: the editor opens on the global file and says why. Nothing means the command ends
/// with success without the editor (the starter was declined or the user quit a menu); an
/// error ends the command with it.
Result<std::optional<ConfigEditorStart>> prepare_config_files(const std::filesystem::path& global_path,
                                                              const RepoLocalConfig& local, ConfigConsole& console);

}  // namespace kiv
