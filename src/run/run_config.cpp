/*
 * Loads a run's configuration and turns each way that can fail into a RunError. The loader's
 * warnings are printed before its result is looked at, so they show even when the run ends here.
 */
#include "run/run_config.h"

#include <fmt/format.h>

#include "config/load.h"
#include "util/display_text.h"
#include "util/shell_quote.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

std::optional<std::string> disabled_agent_message(AgentKind agent, const Config& config) {
  if (agent == AgentKind::shell || config.enables(agent)) return std::nullopt;
  std::string path = to_utf8_lossy(config.config_path.native());
  // In the suggested command the path is quoted for the shell first and escaped for display after;
  // where it is only named, it is just escaped.
  return fmt::format(
      "agent '{}' is disabled by [sandbox].enabled_agents in {} or the active trusted repository config; enable it "
      "there, then run `kiv update-agents --config {}`",
      format_agent_kind(agent), escaped_text(path), escaped_text(shell_quote(path)));
}

RunResult<Config> load_run_config(AgentKind agent, const std::optional<std::string>& config_path,
                                  GitRepositoryQuery& git) {
  std::optional<std::filesystem::path> path;
  if (config_path) path = std::filesystem::path(*config_path);
  // A run is the one place that asks about an overlay on its terminal.
  ConfigLoad loaded = load_config(path, terminal_trust_prompt(), git);
  print_warnings(loaded.warnings);
  // The signal's number sets the exit code, with no further message: SIGINT, 2, gives 130.
  if (loaded.interrupted_by != 0) return std::unexpected(RunError::printed(128 + loaded.interrupted_by));
  if (!loaded.config) return std::unexpected(RunError::usage(loaded.config.error()));
  if (auto disabled = disabled_agent_message(agent, *loaded.config)) return std::unexpected(RunError::usage(*disabled));
  return std::move(*loaded.config);
}

}  // namespace kiv
