/*
 * Gives subcommands a common way to load the configuration, notice termination signals and turn
 * outcomes into exit codes. A failed action yields 1, an unusable configuration 2, and a
 * termination signal 128 plus its number. Otherwise the handler's own code passes through.
 */
#include "cmd/command_support.h"

#include <fmt/format.h>

#include "config/load.h"
#include "process/interruptible_waits.h"
#include "run/termination_signals.h"
#include "util/output.h"
#include "util/warnings.h"

namespace kiv {

int report_command_error(std::string_view label, const Result<void>& result) {
  if (result) return 0;
  (void)write_stderr(fmt::format("{} error: {}\n", label, result.error().display()));
  return 1;
}

int report_interruption(int signal_number) {
  (void)write_stderr(fmt::format("error: {}\n", interruption_error(signal_number).display()));
  // SIGINT is 2, giving 130; SIGTERM is 15, giving 143.
  return 128 + signal_number;
}

int command_interrupted() { return deferred_termination_signal(); }

int run_interruptible(const std::function<int()>& command) {
  // Constructed before the command runs, so that signals are noted from its start.
  TerminationSignals signals;
  const int code = command();
  end_interruptible_waits();
  // A noted signal overrides the command's own code, even a 0.
  if (const int signal_number = signals.received(); signal_number != 0) return report_interruption(signal_number);
  return code;
}

int run_with_config(const std::optional<std::string>& path, const std::function<int(Config&)>& handler,
                    const TrustPrompt& prompt) {
  std::optional<std::filesystem::path> config_path;
  if (path) config_path = std::filesystem::path(*path);
  ConfigLoad loaded = load_config(config_path, prompt);
  return run_with_loaded_config(loaded, handler);
}

int run_with_loaded_config(ConfigLoad& loaded, const std::function<int(Config&)>& handler) {
  print_warnings(loaded.warnings);
  // Tested before the configuration, so that an interrupted trust question does not end as a load
  // error with code 2.
  if (loaded.interrupted_by != 0) return 128 + loaded.interrupted_by;
  if (!loaded.config) {
    (void)write_stderr(fmt::format("error: {}\n", loaded.config.error()));
    return 2;
  }
  return handler(*loaded.config);
}

SandboxImageRecipe image_recipe(const Config& config) {
  return SandboxImageRecipe{config.image, config.containerfile, config.extra_dnf_packages, config.tool_downloads};
}

}  // namespace kiv
