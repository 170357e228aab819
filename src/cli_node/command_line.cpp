#include "cli_node/command_line.h"

#include <cstddef>
#include <string_view>

#include "util/text.h"

namespace kiv {

namespace {

using Kind = ParseErrorKind;

/// The arguments still to read, left to right.
class ArgumentStream {
 public:
  explicit ArgumentStream(const std::vector<std::string>& arguments, std::size_t start = 0)
      : arguments_(arguments), next_(start) {}
  bool empty() const { return next_ >= arguments_.size(); }
  std::optional<std::string> take() {
    if (empty()) return std::nullopt;
    return arguments_[next_++];
  }
  std::vector<std::string> take_rest() {
    std::vector<std::string> rest(arguments_.begin() + static_cast<std::ptrdiff_t>(next_), arguments_.end());
    next_ = arguments_.size();
    return rest;
  }

 private:
  const std::vector<std::string>& arguments_;
  std::size_t next_;
};

/// A parse step's result: nothing on success, else the error that ends parsing.
using Step = std::optional<ParseError>;

ParseError error(Kind kind, std::string value = {}) { return ParseError{kind, std::move(value)}; }

ParseError unrecognised(const std::string& argument) {
  if (!argument.empty() && argument[0] == '-') return error(Kind::unexpected_flag, argument);
  return error(Kind::unexpected_positional, argument);
}

bool is_help(const std::string& argument) { return argument == "-h" || argument == "--help"; }

/// The value of a long option `flag` found in `argument`: the next argument for the bare flag,
/// the text after '=' for the joined form. `missing` when the bare flag is last or the joined
/// form is empty; `require_non_empty` also refuses an empty next argument.
struct ValueMatch {
  bool matched = false;
  std::optional<std::string> value;  // nothing: missing value
};

ValueMatch match_value_option(std::string_view flag, const std::string& argument, ArgumentStream& rest,
                              bool require_non_empty) {
  if (argument == flag) {
    std::optional<std::string> value = rest.take();
    if (value && require_non_empty && value->empty()) return {true, std::nullopt};
    return {true, value};
  }
  if (argument.size() > flag.size() && argument.starts_with(flag) && argument[flag.size()] == '=') {
    std::string value = argument.substr(flag.size() + 1);
    if (value.empty()) return {true, std::nullopt};
    return {true, value};
  }
  return {};
}

// --- run mode --------------------------------------------------------------------------

Step parse_run_flags(const std::string& argument, ArgumentStream& rest, RunArgs& args, bool& defaults,
                     bool& have_agent) {
  struct Switch {
    std::string_view flag;
    bool RunArgs::*field;
  };
  static constexpr Switch switches[] = {
      {"--browser", &RunArgs::browser},   {"--tmux", &RunArgs::tmux},
      {"--psp", &RunArgs::psp},           {"--psp-keep", &RunArgs::psp_keep},
      {"--yolo", &RunArgs::yolo},         {"--root", &RunArgs::root},
      {"--lockdown", &RunArgs::lockdown}, {"--wayland-compositor-passthrough", &RunArgs::wayland_passthrough},
      {"--stop-when-done", &RunArgs::stop_when_done},
  };
  for (const Switch& entry : switches) {
    if (argument == entry.flag) {
      args.*entry.field = true;
      return std::nullopt;
    }
  }
  if (is_help(argument)) return error(Kind::help_requested);
  if (argument == "--defaults" || argument == "-D") {
    defaults = true;
    return std::nullopt;
  }
  if (auto match = match_value_option("--agent", argument, rest, false); match.matched) {
    if (!match.value) return error(Kind::missing_agent_value);
    auto agent = parse_agent_kind(*match.value);
    if (!agent) return error(Kind::invalid_agent, *match.value);
    args.agent = *agent;
    have_agent = true;
    return std::nullopt;
  }
  if (auto match = match_value_option("--config", argument, rest, false); match.matched) {
    if (!match.value) return error(Kind::missing_config_value);
    args.config_path = *match.value;
    return std::nullopt;
  }
  if (argument == "-d" || argument == "-1") {
    std::optional<std::string> value = rest.take();
    if (!value) return error(argument == "-d" ? Kind::missing_add_dir_value : Kind::missing_op_secret_set_value);
    (argument == "-d" ? args.add_dirs : args.op_secret_sets).push_back(*value);
    return std::nullopt;
  }
  if (auto match = match_value_option("--add-dir", argument, rest, false); match.matched) {
    if (!match.value) return error(Kind::missing_add_dir_value);
    args.add_dirs.push_back(*match.value);
    return std::nullopt;
  }
  if (auto match = match_value_option("--op-secret-set", argument, rest, false); match.matched) {
    if (!match.value) return error(Kind::missing_op_secret_set_value);
    args.op_secret_sets.push_back(*match.value);
    return std::nullopt;
  }
  if (auto match = match_value_option("--env", argument, rest, false); match.matched) {
    if (!match.value) return error(Kind::missing_env_value);
    auto assignment = parse_env_assignment(*match.value);
    if (auto* failure = std::get_if<ParseError>(&assignment)) return *failure;
    args.env.push_back(std::get<0>(std::move(assignment)));
    return std::nullopt;
  }
  return unrecognised(argument);
}

ParseOutcome parse_run_mode(ArgumentStream& rest) {
  RunArgs args;
  bool defaults = false;
  bool have_agent = false;
  while (std::optional<std::string> argument = rest.take()) {
    if (*argument == "--") {
      for (std::string& item : rest.take_rest()) args.passthrough.push_back(std::move(item));
      break;
    }
    if (Step failure = parse_run_flags(*argument, rest, args, defaults, have_agent)) return *failure;
  }
  if (!have_agent) return error(Kind::missing_agent);
  if (defaults) {
    std::vector<std::string> passthrough = default_agent_args(args.agent);
    passthrough.insert(passthrough.end(), args.passthrough.begin(), args.passthrough.end());
    args.passthrough = std::move(passthrough);
  }
  return args;
}

// --- subcommands -----------------------------------------------------------------------

std::variant<UpdateImageOptions, ParseError> parse_update_image_args(ArgumentStream& rest) {
  UpdateImageOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (*argument == "--keep-existing") {
      options.keep_existing = true;
      continue;
    }
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return error(Kind::missing_config_value);
      options.config_path = *match.value;
      continue;
    }
    return unrecognised(*argument);
  }
  return options;
}

std::variant<UpdateAgentsCommand, ParseError> parse_update_agents_args(ArgumentStream& rest) {
  UpdateAgentsCommand command;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return error(Kind::missing_config_value);
      command.config_path = *match.value;
      continue;
    }
    return unrecognised(*argument);
  }
  return command;
}

std::variant<InstallOptions, ParseError> parse_install_args(ArgumentStream& rest) {
  InstallOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (*argument == "--link-self") {
      options.link_self = true;
    } else if (*argument == "--force") {
      options.force = true;
    } else if (*argument == "--add-agent-mounts") {
      options.add_agent_mounts = true;
    } else {
      return unrecognised(*argument);
    }
  }
  return options;
}

std::optional<ShellKind> parse_shell_kind(std::string_view text) {
  if (text == "fish") return ShellKind::fish;
  if (text == "zsh") return ShellKind::zsh;
  if (text == "bash") return ShellKind::bash;
  return std::nullopt;
}

std::optional<AliasMode> parse_alias_mode(std::string_view text) {
  if (text == "wrappers") return AliasMode::wrappers;
  if (text == "aliases") return AliasMode::aliases;
  if (text == "both") return AliasMode::both;
  return std::nullopt;
}

/// Reads `--shell` when `argument` is that option; nothing when it is not.
std::optional<std::variant<ShellKind, ParseError>> match_shell_option(const std::string& argument,
                                                                      ArgumentStream& rest) {
  auto match = match_value_option("--shell", argument, rest, false);
  if (!match.matched) return std::nullopt;
  if (!match.value) return error(Kind::missing_shell_value);
  auto shell = parse_shell_kind(*match.value);
  if (!shell) return error(Kind::invalid_shell, *match.value);
  return *shell;
}

std::variant<CreateAliasesOptions, ParseError> parse_create_aliases_args(ArgumentStream& rest) {
  CreateAliasesOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (*argument == "--force") {
      options.force = true;
      continue;
    }
    if (auto shell = match_shell_option(*argument, rest)) {
      if (auto* failure = std::get_if<ParseError>(&*shell)) return *failure;
      options.shell = std::get<ShellKind>(*shell);
      continue;
    }
    if (auto match = match_value_option("--mode", *argument, rest, false); match.matched) {
      if (!match.value) return error(Kind::missing_mode_value);
      auto mode = parse_alias_mode(*match.value);
      if (!mode) return error(Kind::invalid_mode, *match.value);
      options.mode = *mode;
      continue;
    }
    return unrecognised(*argument);
  }
  return options;
}

std::variant<ShellKind, ParseError> parse_completions_args(ArgumentStream& rest) {
  std::optional<ShellKind> chosen;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (auto shell = match_shell_option(*argument, rest)) {
      if (auto* failure = std::get_if<ParseError>(&*shell)) return *failure;
      chosen = std::get<ShellKind>(*shell);
      continue;
    }
    return unrecognised(*argument);
  }
  if (!chosen) return error(Kind::missing_shell_value);
  return *chosen;
}

std::variant<ToolsOptions, ParseError> parse_tools_args(ArgumentStream& rest) {
  ToolsOptions options;
  bool have_catalog = false;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (auto match = match_value_option("--packages", *argument, rest, true); match.matched) {
      if (!match.value) return error(Kind::missing_packages_value);
      options.catalog_path = *match.value;
      have_catalog = true;
      continue;
    }
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return error(Kind::missing_config_value);
      options.config_path = *match.value;
      continue;
    }
    if (!argument->empty() && (*argument)[0] != '-' && !have_catalog) {
      options.catalog_path = *argument;
      have_catalog = true;
      continue;
    }
    return unrecognised(*argument);
  }
  if (!have_catalog) return error(Kind::missing_catalog_path);
  return options;
}

std::variant<NodeCommand, ParseError> parse_node_args(ArgumentStream& rest) {
  NodeCommand command;
  std::vector<std::string> words;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help(*argument)) return error(Kind::help_requested);
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return error(Kind::missing_config_value);
      command.config_path = *match.value;
      continue;
    }
    if (*argument == "--version") return error(Kind::missing_node_version);
    if (!argument->empty() && (*argument)[0] == '-') return error(Kind::unexpected_flag, *argument);
    words.push_back(*argument);
  }
  std::size_t at = 0;
  if (words.empty()) return error(Kind::missing_node_command);
  if (words[0] == "node") ++at;
  if (at == words.size()) return error(Kind::missing_node_command);
  const std::string& action = words[at++];
  if (action == "install") {
    if (at < words.size() && words[at] == "node") ++at;
    if (at == words.size()) return error(Kind::missing_node_version);
    command.action = NodeCommand::Action::install;
    command.version = words[at++];
    if (at < words.size()) return error(Kind::unexpected_positional, words[at]);
    return command;
  }
  if (action == "list") {
    if (at < words.size() && words[at] == "node") ++at;
    if (at < words.size()) return error(Kind::unexpected_positional, words[at]);
    command.action = NodeCommand::Action::list;
    return command;
  }
  return error(Kind::unexpected_positional, action);
}

/// Wraps a subcommand parser's options into the `Command` alternative built by `make`.
template <typename Options, typename Make>
ParseOutcome finish(std::variant<Options, ParseError> parsed, Make make) {
  if (auto* failure = std::get_if<ParseError>(&parsed)) return *failure;
  return Command(make(std::get<Options>(std::move(parsed))));
}

}  // namespace

std::string_view format_shell_kind(ShellKind shell) {
  switch (shell) {
    case ShellKind::fish: return "fish";
    case ShellKind::zsh: return "zsh";
    case ShellKind::bash: return "bash";
  }
  return "bash";
}

std::vector<std::string> default_agent_args(AgentKind agent) {
  switch (agent) {
    case AgentKind::claude: return {"--strict-mcp-config", "--dangerously-skip-permissions"};
    case AgentKind::gemini: return {"--yolo"};
    default: return {};
  }
}

std::variant<std::pair<std::string, std::string>, ParseError> parse_env_assignment(const std::string& text) {
  std::size_t equals = text.find('=');
  if (equals == std::string::npos) return error(Kind::invalid_env_assignment, text);
  std::string name = text.substr(0, equals);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  bool valid = !name.empty() && letter(name[0]);
  for (char c : name) valid = valid && (letter(c) || (c >= '0' && c <= '9'));
  if (!valid) return error(Kind::invalid_env_assignment, text);
  if (name.starts_with("KIV_")) return error(Kind::reserved_env_prefix, name);
  return std::pair{name, text.substr(equals + 1)};
}

ParseOutcome parse_command_line(const std::vector<std::string>& arguments) {
  // Arguments are text; one that is not UTF-8 is refused as a usage error carrying a
  // readable rendering of it, rather than passed on half-understood.
  for (const std::string& argument : arguments) {
    if (!is_valid_utf8(argument)) return unrecognised(to_utf8_lossy(argument));
  }
  if (arguments.empty()) return error(Kind::missing_agent);
  const std::string& first = arguments[0];
  ArgumentStream rest(arguments, 1);
  if (is_help(first)) return error(Kind::help_requested);
  if (first == "setup") return Command(SetupCommand{});
  if (first == "doctor") return Command(DoctorCommand{});
  if (first == "config") return Command(ConfigCommand{});
  if (first == "uninstall") return Command(UninstallCommand{});
  if (first == "update-image") {
    return finish(parse_update_image_args(rest), [](UpdateImageOptions o) { return UpdateImageCommand{o}; });
  }
  if (first == "update") {
    return finish(parse_update_image_args(rest), [](UpdateImageOptions o) { return UpdateCommand{o}; });
  }
  if (first == "update-agents") {
    return finish(parse_update_agents_args(rest), [](UpdateAgentsCommand c) { return c; });
  }
  if (first == "install") {
    return finish(parse_install_args(rest), [](InstallOptions o) { return InstallCommand{o}; });
  }
  if (first == "create-aliases") {
    return finish(parse_create_aliases_args(rest), [](CreateAliasesOptions o) { return CreateAliasesCommand{o}; });
  }
  if (first == "completions") {
    return finish(parse_completions_args(rest), [](ShellKind s) { return CompletionsCommand{s}; });
  }
  if (first == "tools") {
    return finish(parse_tools_args(rest), [](ToolsOptions o) { return ToolsCommand{std::move(o)}; });
  }
  if (first == "node" || first == "runtime" || first == "runtimes") {
    return finish(parse_node_args(rest), [](NodeCommand c) { return NodeRuntimeCommand{std::move(c)}; });
  }
  ArgumentStream run(arguments, 0);
  return parse_run_mode(run);
}

}  // namespace kiv
