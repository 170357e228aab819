/*
 * Parses the `tools` arguments and carries one configurator session from checks to closing report.
 * The configuration is validated first, then its current choices are packed into a start state,
 * from which the configurator is opened together with the catalog. The host's terminal is opened
 * after all that has succeeded, so earlier errors are printed on an ordinary screen. The terminal
 * is released before the outcome is looked at, and a saved outcome leads to a summary with the
 * follow-up commands.
 */
#include "cmd/tools.h"

#include <fmt/format.h>

#include "cmd/command_support.h"
#include "config/load.h"
#include "terminal/raw_terminal.h"
#include "tools/tool_configurator_app.h"
#include "tools/tool_configurator_loop.h"
#include "tools/tool_configurator_save.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/shell_quote.h"
#include "util/warnings.h"

namespace kiv {

// Options may come in any order, and a repeated one overwrites the earlier value. Whether a
// catalog was named is tracked apart from its text, as a default string could not tell "not given"
// from "given empty".
Parsed<ToolsCommand> parse_tools_args(ArgumentStream& rest) {
  using Kind = ParseErrorKind;
  ToolsOptions options;
  bool have_catalog = false;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(Kind::help_requested);
    if (auto match = match_value_option("--packages", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(Kind::missing_packages_value);
      options.catalog_path = *match.value;
      have_catalog = true;
      continue;
    }
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(Kind::missing_config_value);
      options.config_path = *match.value;
      continue;
    }
    // A bare word counts as the catalog only while none is set, but `--packages` always replaces
    // it: `a --packages b` yields b, while `--packages b a` stops at a as unrecognised. An empty
    // argument is refused as well.
    if (!argument->empty() && (*argument)[0] != '-' && !have_catalog) {
      options.catalog_path = *argument;
      have_catalog = true;
      continue;
    }
    return unrecognised_argument(*argument);
  }
  if (!have_catalog) return usage_error(Kind::missing_catalog_path);
  return ToolsCommand{std::move(options)};
}

ToolsCommandHost ToolsCommandHost::real() {
  ToolsCommandHost host;
  // The lambda exists to widen the pointer: a result holding the concrete terminal is repacked as
  // one holding the interface, with ownership moved along.
  host.open_terminal = []() -> Result<std::unique_ptr<terminal::Terminal>> {
    auto opened = terminal::RawTerminal::open();
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<terminal::Terminal>(std::move(*opened));
  };
  host.releases = tools::github_release_source();
  return host;
}

namespace {

// Flattens the configurator's typed error to its display text, the one form `run_tools` hands
// back.
std::unexpected<Error> shown(const tools::ToolConfiguratorError& error) {
  return std::unexpected(Error(error.display()));
}

void print_summary(const std::filesystem::path& config_path, const tools::ToolSelectionSummary& summary) {
  std::string path = escaped_path(config_path);
  (void)write_stdout(fmt::format(
      "Configured {} tools and {} agent CLIs in {} ({} image components added, {} removed; {} agents added, {} "
      "removed; {} legacy host mounts removed).\n",
      summary.selected_tools, summary.selected_agents, path, summary.image_components_added,
      summary.image_components_removed, summary.agents_added, summary.agents_removed,
      summary.legacy_host_mounts_removed));
  if (summary.warning) warn(escaped_text(*summary.warning));
  std::string quoted = shell_quote(path);
  (void)write_stdout(fmt::format("Run `kiv update-image --config {}` to apply the tool changes.\n", quoted));
  (void)write_stdout(
      fmt::format("Run `kiv update-agents --config {}` to reconcile the selected agent CLIs.\n", quoted));
}

}  // namespace

Result<void> run_tools(const std::filesystem::path& config_path, const std::filesystem::path& catalog_path,
                       const ToolsCommandHost& host) {
  // Enabled agents the provider lock lacks are what this command exists to pin: it opens over
  // them (they show as chosen and not pinned yet) and stops only for any other fault.
  auto config = validate_config_file_allowing_unlocked_agents(config_path);
  // A configuration error is wrapped in the configurator's own error type, so its text takes the
  // same route through `shown` as a failed selection check.
  if (!config)
    return shown(tools::ToolConfiguratorError{tools::ToolConfiguratorError::Config{config.error().display()}});
  auto has_selection = tools::config_has_tool_selection(config_path);
  if (!has_selection) return shown(has_selection.error());
  // Exactly one of the two lock fields is filled, depending on whether the file already records a
  // selection. Without one, the configured dnf packages are not passed on as current choices
  // either.
  tools::ConfiguratorStart start;
  if (*has_selection) {
    start.current_dnf_packages = config->extra_dnf_packages;
    start.current_tool_locks = config->tool_downloads;
  } else {
    // The image gets the built-in downloads while no selection names a lock; the first save
    // must not drop them unasked.
    start.carried_tool_locks = config->tool_downloads;
  }
  // Agents and their providers are handed over in both cases, independent of any tool selection.
  start.enabled_agents = config->enabled_agents;
  start.agent_providers = config->agent_providers;
  auto app = tools::open_tool_configurator(config_path, catalog_path, std::move(start), config->minimum_release_age);
  // The catalog's own texts (ids, names, keys) are quoted in these messages: shown escaped.
  if (!app) return std::unexpected(Error(escaped_text(app.error().display())));

  auto terminal = host.open_terminal();
  if (!terminal) return std::unexpected(terminal.error());
  auto outcome = tools::run_tool_configurator(*app, **terminal, tools::configurator_save(host.releases));
  // Gives the terminal back (and its signal handlers) before anything is printed.
  terminal->reset();
  if (!outcome) return std::unexpected(outcome.error());
  // Leaving the configurator without saving is a success too: nothing is printed and the command
  // ends normally.
  if (outcome->saved) print_summary(config_path, *outcome->saved);
  return {};
}

int run_tools_command(const ToolsCommand& command) {
  std::filesystem::path config_path =
      command.options.config_path ? std::filesystem::path(*command.options.config_path) : default_config_path();
  return report_command_error("tools", run_tools(config_path, command.options.catalog_path, ToolsCommandHost::real()));
}

}  // namespace kiv
