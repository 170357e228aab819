#include "cmd/config_command.h"

#include "cmd/command_support.h"
#include "cmd/config_recovery.h"
#include "config/load.h"
#include "editor/editor_loop.h"
#include "terminal/raw_terminal.h"

namespace kiv {
namespace {

// The starter offer and the recovery menus on the line-oriented console, then the editor on
// the terminal once both files parse.
Result<void> run_config(const std::filesystem::path& global_path) {
  ConfigConsole console = ConfigConsole::real();
  // Git is asked once; the checks and the editor share its answer.
  const RepoLocalConfig local = repo_local_config_path(current_working_directory());
  auto start = prepare_config_files(global_path, local, console);
  if (!start) return std::unexpected(start.error());
  if (!*start) return {};
  auto app = editor::boot_config_editor(global_path, local);
  if (!app) return std::unexpected(app.error());
  if ((*start)->created_starter) editor::set_status_message(*app, std::string(STARTER_CREATED_STATUS));
  auto terminal = terminal::RawTerminal::open();
  if (!terminal) return std::unexpected(terminal.error());
  return editor::run_config_editor(*app, **terminal, editor::save_target_document);
}

}  // namespace

int run_config_command(const ConfigCommand& command) {
  const std::filesystem::path global_path =
      command.config_path ? std::filesystem::path(*command.config_path) : default_config_path();
  return report_command_error("config", run_config(global_path));
}

}  // namespace kiv
