#include "cmd/node.h"

#include <vector>

#include "cmd/command_support.h"

namespace kiv {

Parsed<NodeCommand> parse_node_args(ArgumentStream& rest) {
  using Kind = ParseErrorKind;
  NodeCommand command;
  std::vector<std::string> words;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(Kind::help_requested);
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(Kind::missing_config_value);
      command.config_path = *match.value;
      continue;
    }
    if (*argument == "--version") return usage_error(Kind::missing_node_version);
    if (!argument->empty() && (*argument)[0] == '-') return usage_error(Kind::unexpected_flag, *argument);
    words.push_back(*argument);
  }
  std::size_t at = 0;
  if (words.empty()) return usage_error(Kind::missing_node_command);
  if (words[0] == "node") ++at;
  if (at == words.size()) return usage_error(Kind::missing_node_command);
  const std::string& action = words[at++];
  if (action == "install") {
    if (at < words.size() && words[at] == "node") ++at;
    if (at == words.size()) return usage_error(Kind::missing_node_version);
    command.action = NodeCommand::Action::install;
    command.version = words[at++];
    if (at < words.size()) return usage_error(Kind::unexpected_positional, words[at]);
    return command;
  }
  if (action == "list") {
    if (at < words.size() && words[at] == "node") ++at;
    if (at < words.size()) return usage_error(Kind::unexpected_positional, words[at]);
    command.action = NodeCommand::Action::list;
    return command;
  }
  return usage_error(Kind::unexpected_positional, action);
}

int run_node_command(const NodeRuntimeCommand& command) {
  return run_with_config(command.command.config_path,
                         [](Config&) { return report_command_error("node", not_available_in_this_build()); });
}

}  // namespace kiv
