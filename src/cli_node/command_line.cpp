#include "cli_node/command_line.h"

#include "util/text.h"

namespace kiv {

namespace {

/// Wraps a subcommand parser's result into the `Command` alternative built by `make`.
template <typename Options, typename Make>
ParseOutcome finish(Parsed<Options> parsed, Make make) {
  if (auto* failure = std::get_if<ParseError>(&parsed)) return *failure;
  return Command(make(std::get<Options>(std::move(parsed))));
}

template <typename Options>
ParseOutcome finish(Parsed<Options> parsed) {
  return finish(std::move(parsed), [](Options options) { return options; });
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& arguments) {
  // Arguments are text; one that is not UTF-8 is refused as a usage error carrying a
  // readable rendering of it, rather than passed on half-understood.
  for (const std::string& argument : arguments) {
    if (!is_valid_utf8(argument)) return unrecognised_argument(to_utf8_lossy(argument));
  }
  if (arguments.empty()) return usage_error(ParseErrorKind::missing_agent);
  const std::string& first = arguments[0];
  ArgumentStream rest(arguments, 1);
  if (is_help_flag(first)) return usage_error(ParseErrorKind::help_requested);
  // These three work on one configuration file: an argument they do not take is refused
  // rather than ignored, so none works on another file than the one named.
  using ConfigPath = std::optional<std::string>;
  if (first == "setup") return finish(parse_config_only_args(rest), [](ConfigPath path) { return SetupCommand{path}; });
  if (first == "doctor") {
    return finish(parse_config_only_args(rest), [](ConfigPath path) { return DoctorCommand{path}; });
  }
  if (first == "config") {
    return finish(parse_config_only_args(rest), [](ConfigPath path) { return ConfigCommand{path}; });
  }
  if (first == "uninstall") return Command(UninstallCommand{});
  if (first == "update-image") {
    return finish(parse_update_image_args(rest), [](UpdateImageOptions o) { return UpdateImageCommand{o}; });
  }
  if (first == "update") {
    return finish(parse_update_image_args(rest), [](UpdateImageOptions o) { return UpdateCommand{o}; });
  }
  if (first == "update-agents") return finish(parse_update_agents_args(rest));
  if (first == "install") return finish(parse_install_args(rest));
  if (first == "create-aliases") return finish(parse_create_aliases_args(rest));
  if (first == "completions") return finish(parse_completions_args(rest));
  if (first == "tools") return finish(parse_tools_args(rest));
  if (first == "node" || first == "runtime" || first == "runtimes") {
    return finish(parse_node_args(rest), [](NodeCommand c) { return NodeRuntimeCommand{std::move(c)}; });
  }
  ArgumentStream run(arguments, 0);
  auto run_args = parse_run_args(run);
  if (auto* failure = std::get_if<ParseError>(&run_args)) return *failure;
  return std::get<RunArgs>(std::move(run_args));
}

}  // namespace kiv
