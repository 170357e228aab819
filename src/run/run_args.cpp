/*
 * Turns a run's command line into a RunArgs. parse_run_args takes one word at a time and hands it
 * to parse_run_flag, which may take the option's value from the same stream, so both must share
 * one stream and words are used up in command-line order. The first error ends parsing and the
 * half-filled RunArgs is dropped. Whether --defaults and --agent were seen is kept beside RunArgs
 * and settled once the loop is over.
 */
#include "run/run_args.h"

#include "agents/agent_profile.h"

namespace kiv {

namespace {

using Kind = ParseErrorKind;

/// A parse step's result: nothing on success, else the error that ends parsing.
using Step = std::optional<ParseError>;

Step parse_run_flag(const std::string& argument, ArgumentStream& rest, RunArgs& args, bool& defaults,
                    bool& have_agent) {
  struct Switch {
    std::string_view flag;
    bool RunArgs::*field;
  };
  // Each row ties a flag to the member it sets, so a new plain switch needs a bool field and a row
  // here. Giving a switch twice changes nothing.
  static constexpr Switch switches[] = {
      // clang-format off
      {"--browser", &RunArgs::browser},   {"--tmux", &RunArgs::tmux},
      {"--psp", &RunArgs::psp},           {"--psp-keep", &RunArgs::psp_keep},
      {"--yolo", &RunArgs::yolo},         {"--root", &RunArgs::root},
      {"--lockdown", &RunArgs::lockdown}, {"--wayland-compositor-passthrough", &RunArgs::wayland_passthrough},
      // clang-format on
      {"--stop-when-done", &RunArgs::stop_when_done},
  };
  for (const Switch& entry : switches) {
    if (argument == entry.flag) {
      args.*entry.field = true;
      return std::nullopt;
    }
  }
  if (is_help_flag(argument)) return usage_error(Kind::help_requested);
  if (argument == "--defaults" || argument == "-D") {
    defaults = true;
    return std::nullopt;
  }
  // A later --agent or --config replaces an earlier one, while the directory, secret set and env
  // options below add to their lists in command-line order.
  if (auto match = match_value_option("--agent", argument, rest, false); match.matched) {
    if (!match.value) return usage_error(Kind::missing_agent_value);
    auto agent = parse_agent_kind(*match.value);
    if (!agent) return usage_error(Kind::invalid_agent, *match.value);
    args.agent = *agent;
    have_agent = true;
    return std::nullopt;
  }
  if (auto match = match_value_option("--config", argument, rest, false); match.matched) {
    if (!match.value) return usage_error(Kind::missing_config_value);
    args.config_path = *match.value;
    return std::nullopt;
  }
  // The short forms take the next word whatever it looks like: `-d --tmux` adds a directory called
  // "--tmux" and leaves tmux off.
  if (argument == "-d" || argument == "-1") {
    std::optional<std::string> value = rest.take();
    if (!value) return usage_error(argument == "-d" ? Kind::missing_add_dir_value : Kind::missing_op_secret_set_value);
    (argument == "-d" ? args.add_dirs : args.op_secret_sets).push_back(*value);
    return std::nullopt;
  }
  if (auto match = match_value_option("--add-dir", argument, rest, false); match.matched) {
    if (!match.value) return usage_error(Kind::missing_add_dir_value);
    args.add_dirs.push_back(*match.value);
    return std::nullopt;
  }
  if (auto match = match_value_option("--op-secret-set", argument, rest, false); match.matched) {
    if (!match.value) return usage_error(Kind::missing_op_secret_set_value);
    args.op_secret_sets.push_back(*match.value);
    return std::nullopt;
  }
  if (auto match = match_value_option("--env", argument, rest, false); match.matched) {
    if (!match.value) return usage_error(Kind::missing_env_value);
    auto assignment = parse_env_assignment(*match.value);
    if (auto* failure = std::get_if<ParseError>(&assignment)) return *failure;
    args.env.push_back(std::get<0>(std::move(assignment)));
    return std::nullopt;
  }
  return unrecognised_argument(argument);
}

}  // namespace

Parsed<RunArgs> parse_run_args(ArgumentStream& rest) {
  RunArgs args;
  bool defaults = false;
  bool have_agent = false;
  while (std::optional<std::string> argument = rest.take()) {
    // The separator counts only where a flag could stand; in `-d -- x` it is the value of -d, and
    // x is then parsed as a flag.
    if (*argument == "--") {
      for (std::string& item : rest.take_rest()) args.passthrough.push_back(std::move(item));
      break;
    }
    if (Step failure = parse_run_flag(*argument, rest, args, defaults, have_agent)) return *failure;
  }
  // The agent field starts as shell, so the field alone cannot tell `--agent shell` from no
  // --agent at all.
  if (!have_agent) return usage_error(Kind::missing_agent);
  // Done after the loop because --defaults may come before --agent. The profile's words go first:
  // defaults {a} and passthrough {b} give {a, b}.
  if (defaults) {
    std::vector<std::string> passthrough;
    for (std::string_view word : agent_profile(args.agent).default_args) passthrough.emplace_back(word);
    passthrough.insert(passthrough.end(), args.passthrough.begin(), args.passthrough.end());
    args.passthrough = std::move(passthrough);
  }
  return args;
}

Parsed<std::pair<std::string, std::string>> parse_env_assignment(const std::string& text) {
  // The first "=" splits, so "A=B=C" gives the name A and the value "B=C", and "A=" gives an empty
  // value.
  std::size_t equals = text.find('=');
  if (equals == std::string::npos) return usage_error(Kind::invalid_env_assignment, text);
  std::string name = text.substr(0, equals);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // The first character is held to the stricter rule: "A1=x" passes, "1A=x" does not. An empty
  // name starts out invalid and the loop cannot make it valid again.
  bool valid = !name.empty() && letter(name[0]);
  for (char c : name) valid = valid && (letter(c) || (c >= '0' && c <= '9'));
  if (!valid) return usage_error(Kind::invalid_env_assignment, text);
  if (name.starts_with("KIV_")) return usage_error(Kind::reserved_env_prefix, name);
  return std::pair{name, text.substr(equals + 1)};
}

}  // namespace kiv
