#include "cmd/tools.h"

#include "cmd/command_support.h"

namespace kiv {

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

int run_tools_command(const ToolsCommand&) { return report_command_error("tools", not_available_in_this_build()); }

}  // namespace kiv
