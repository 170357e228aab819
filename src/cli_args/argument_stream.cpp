/*
 * Walks the command line left to right with one shared cursor. Option matchers and the subcommand
 * loop take words from the same stream, so a value taken by a matcher does not come back to the
 * loop as the next option. Parsing ends at the first usage error.
 */
#include "cli_args/argument_stream.h"

namespace kiv {

std::optional<std::string> ArgumentStream::take() {
  if (empty()) return std::nullopt;
  return arguments_[next_++];
}

std::vector<std::string> ArgumentStream::take_rest() {
  std::vector<std::string> rest(arguments_.begin() + static_cast<std::ptrdiff_t>(next_), arguments_.end());
  next_ = arguments_.size();
  return rest;
}

ParseError usage_error(ParseErrorKind kind, std::string value) { return ParseError{kind, std::move(value)}; }

ParseError unrecognised_argument(const std::string& argument) {
  // A lone "-" counts as a flag, an empty word as a positional.
  if (!argument.empty() && argument[0] == '-') return usage_error(ParseErrorKind::unexpected_flag, argument);
  return usage_error(ParseErrorKind::unexpected_positional, argument);
}

bool is_help_flag(const std::string& argument) { return argument == "-h" || argument == "--help"; }

ValueMatch match_value_option(std::string_view flag, const std::string& argument, ArgumentStream& rest,
                              bool require_non_empty) {
  if (argument == flag) {
    std::optional<std::string> value = rest.take();
    // The empty word is already consumed here; a match without a value lets the caller report it
    // as missing.
    if (value && require_non_empty && value->empty()) return {true, std::nullopt};
    return {true, value};
  }
  // For "--config=a", index 8 holds '=' and the value starts at 9; "--configs" does not match.
  if (argument.size() > flag.size() && argument.starts_with(flag) && argument[flag.size()] == '=') {
    std::string value = argument.substr(flag.size() + 1);
    // The joined form refuses an empty value whatever require_non_empty says.
    if (value.empty()) return {true, std::nullopt};
    return {true, value};
  }
  return {};
}

Parsed<std::optional<std::string>> parse_config_only_args(ArgumentStream& rest) {
  std::optional<std::string> config_path;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(ParseErrorKind::help_requested);
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(ParseErrorKind::missing_config_value);
      // A repeated --config replaces the earlier path.
      config_path = *match.value;
      continue;
    }
    return unrecognised_argument(*argument);
  }
  return config_path;
}

}  // namespace kiv
