/*
 * Fixes what parse_command_line returns for argument lists given without the program name. The
 * outcome is a variant, so the tests first check which alternative it holds and then compare the
 * whole value: ParseError for refused lines and for help requests, RunArgs for a run, Command for
 * a subcommand. Error cases come from a parameterised table, subcommands from a table inside one
 * test, and run mode from a few long lines. The last two tests fix the exact wording of messages
 * and of the usage text.
 */
#include "cli_node/command_line.h"

#include <gtest/gtest.h>

#include "assets/embedded.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using Kind = ParseErrorKind;

// The named vector parameter lets a test pass a plain braced list of strings.
ParseOutcome parse(std::vector<std::string> arguments) { return parse_command_line(arguments); }

// One row of the error table: the line to parse and the exact error it must give.
struct ErrorCase {
  std::vector<std::string> arguments;
  Kind kind;
  // The text the error carries. For `--env KIV_X=1` it is the name alone, KIV_X; for `--env A-B=1`
  // it is the whole assignment. It is empty for help and for the missing_ kinds, but an empty text
  // also occurs where the refused argument was itself empty.
  std::string value;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter, so a case
// shows as its argument list and not as the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.arguments); }

// Adds nothing to the base but the parameter type. Each table row runs as a test of its own, so
// one failing row does not hide the others.
class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, GiveTheExpectedUsageError) {
  const ErrorCase& c = GetParam();
  ParseOutcome outcome = parse(c.arguments);
  // This has to be an ASSERT: std::get on a variant that holds another alternative throws
  // std::bad_variant_access.
  ASSERT_TRUE(std::holds_alternative<ParseError>(outcome)) << ::testing::PrintToString(c.arguments);
  // The parentheses around ParseError{...} keep the preprocessor from splitting the macro argument
  // at the comma inside the braces.
  EXPECT_EQ(std::get<ParseError>(outcome), (ParseError{c.kind, c.value})) << ::testing::PrintToString(c.arguments);
}

// Three rules run through the rows. Parsing stops at the first problem from the left: `--bogus
// --help` is an unexpected flag, not a help request. An option takes the next argument even if it
// looks like a flag, so `--agent --tmux` names the invalid agent "--tmux". A value that is absent
// differs from one that is empty: `--agent` and `--agent=` are missing_agent_value, while `--agent
// ""` is invalid_agent. In the last row the byte FF, which is not valid UTF-8, comes back as the
// replacement character, EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        // help wherever it is accepted
        ErrorCase{{"--help"}, Kind::help_requested, ""}, ErrorCase{{"-h"}, Kind::help_requested, ""},
        ErrorCase{{"--agent", "shell", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"update-image", "-h"}, Kind::help_requested, ""},
        ErrorCase{{"update", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"update-agents", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"install", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"create-aliases", "-h"}, Kind::help_requested, ""},
        ErrorCase{{"completions", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"tools", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"node", "--help"}, Kind::help_requested, ""}, ErrorCase{{"setup", "-h"}, Kind::help_requested, ""},
        ErrorCase{{"doctor", "--help"}, Kind::help_requested, ""},
        ErrorCase{{"config", "--help"}, Kind::help_requested, ""},
        // the commands that work on one configuration file take nothing but its path
        ErrorCase{{"setup", "--bogus"}, Kind::unexpected_flag, "--bogus"},
        ErrorCase{{"setup", "extra"}, Kind::unexpected_positional, "extra"},
        ErrorCase{{"doctor", "--bogus"}, Kind::unexpected_flag, "--bogus"},
        ErrorCase{{"config", "x"}, Kind::unexpected_positional, "x"},
        ErrorCase{{"config", "--config"}, Kind::missing_config_value, ""},
        ErrorCase{{"doctor", "--config="}, Kind::missing_config_value, ""},
        // 1..12 missing values
        ErrorCase{{}, Kind::missing_agent, ""}, ErrorCase{{"--tmux"}, Kind::missing_agent, ""},
        ErrorCase{{"--", "--agent", "pi"}, Kind::missing_agent, ""},
        ErrorCase{{"--agent"}, Kind::missing_agent_value, ""}, ErrorCase{{"--agent="}, Kind::missing_agent_value, ""},
        ErrorCase{{"--agent", "pi", "--config"}, Kind::missing_config_value, ""},
        ErrorCase{{"--agent", "pi", "--config="}, Kind::missing_config_value, ""},
        ErrorCase{{"update-image", "--config", ""}, Kind::missing_config_value, ""},
        ErrorCase{{"update-agents", "--config"}, Kind::missing_config_value, ""},
        ErrorCase{{"tools", "--packages"}, Kind::missing_packages_value, ""},
        ErrorCase{{"tools", "--packages", ""}, Kind::missing_packages_value, ""},
        ErrorCase{{"tools", "--config", ""}, Kind::missing_config_value, ""},
        ErrorCase{{"tools"}, Kind::missing_catalog_path, ""},
        ErrorCase{{"tools", "--config", "c.toml"}, Kind::missing_catalog_path, ""},
        ErrorCase{{"node"}, Kind::missing_node_command, ""},
        ErrorCase{{"node", "node"}, Kind::missing_node_command, ""},
        ErrorCase{{"runtime"}, Kind::missing_node_command, ""},
        ErrorCase{{"node", "install"}, Kind::missing_node_version, ""},
        ErrorCase{{"node", "install", "node"}, Kind::missing_node_version, ""},
        ErrorCase{{"node", "--version"}, Kind::missing_node_version, ""},
        ErrorCase{{"--agent", "pi", "--env"}, Kind::missing_env_value, ""},
        ErrorCase{{"--agent", "pi", "--env="}, Kind::missing_env_value, ""},
        ErrorCase{{"--agent", "pi", "-1"}, Kind::missing_op_secret_set_value, ""},
        ErrorCase{{"--agent", "pi", "--op-secret-set"}, Kind::missing_op_secret_set_value, ""},
        ErrorCase{{"completions"}, Kind::missing_shell_value, ""},
        ErrorCase{{"completions", "--shell="}, Kind::missing_shell_value, ""},
        ErrorCase{{"create-aliases", "--shell"}, Kind::missing_shell_value, ""},
        ErrorCase{{"create-aliases", "--mode"}, Kind::missing_mode_value, ""},
        ErrorCase{{"--agent", "pi", "-d"}, Kind::missing_add_dir_value, ""},
        ErrorCase{{"--agent", "pi", "--add-dir="}, Kind::missing_add_dir_value, ""},
        // 13..19 carry text
        ErrorCase{{"--agent", "Claude"}, Kind::invalid_agent, "Claude"},
        ErrorCase{{"--agent", "--tmux"}, Kind::invalid_agent, "--tmux"},
        ErrorCase{{"--agent", " claude"}, Kind::invalid_agent, " claude"},
        ErrorCase{{"--agent", ""}, Kind::invalid_agent, ""},
        ErrorCase{{"--agent", "pi", "--env", "=x"}, Kind::invalid_env_assignment, "=x"},
        ErrorCase{{"--agent", "pi", "--env", "1A=x"}, Kind::invalid_env_assignment, "1A=x"},
        ErrorCase{{"--agent", "pi", "--env", "NOEQUALS"}, Kind::invalid_env_assignment, "NOEQUALS"},
        ErrorCase{{"--agent", "pi", "--env", "A-B=1"}, Kind::invalid_env_assignment, "A-B=1"},
        ErrorCase{{"--agent", "pi", "--env", "KIV_X=1"}, Kind::reserved_env_prefix, "KIV_X"},
        ErrorCase{{"--agent", "pi", "--env=KIV_=1"}, Kind::reserved_env_prefix, "KIV_"},
        ErrorCase{{"completions", "--shell", ""}, Kind::invalid_shell, ""},
        ErrorCase{{"completions", "--shell", "Bash"}, Kind::invalid_shell, "Bash"},
        ErrorCase{{"create-aliases", "--mode=all"}, Kind::invalid_mode, "all"},
        ErrorCase{{"create-aliases", "--mode", ""}, Kind::invalid_mode, ""},
        ErrorCase{{"--bogus", "--help"}, Kind::unexpected_flag, "--bogus"},
        ErrorCase{{"--agent", "pi", "-d=x"}, Kind::unexpected_flag, "-d=x"},
        ErrorCase{{"--agent", "pi", "--tmux=1"}, Kind::unexpected_flag, "--tmux=1"},
        ErrorCase{{"install", "--link"}, Kind::unexpected_flag, "--link"},
        ErrorCase{{"node", "--bogus"}, Kind::unexpected_flag, "--bogus"},
        ErrorCase{{"claude"}, Kind::unexpected_positional, "claude"},
        ErrorCase{{"--agent", "pi", "setup"}, Kind::unexpected_positional, "setup"},
        ErrorCase{{"--agent", "pi", ""}, Kind::unexpected_positional, ""},
        ErrorCase{{""}, Kind::unexpected_positional, ""},
        ErrorCase{{"tools", "a.json", "b.json"}, Kind::unexpected_positional, "b.json"},
        ErrorCase{{"tools", "--packages", "a.json", "b.json"}, Kind::unexpected_positional, "b.json"},
        ErrorCase{{"node", "install", "22", "x"}, Kind::unexpected_positional, "x"},
        ErrorCase{{"runtimes", "list", "x"}, Kind::unexpected_positional, "x"},
        ErrorCase{{"node", "remove"}, Kind::unexpected_positional, "remove"},
        ErrorCase{{"update-image", "extra"}, Kind::unexpected_positional, "extra"},
        // the first problem from the left ends parsing
        ErrorCase{{"--agent", "nope", "--help"}, Kind::invalid_agent, "nope"},
        ErrorCase{{"--agent", "pi", "\xff"}, Kind::unexpected_positional, "\xEF\xBF\xBD"}));

// With -D or --defaults, the chosen agent's own arguments go in front of what follows `--`. For
// claude that is two flags, then "--model" and "opus".
TEST(ParseCommandLine, DefaultsPutAgentArgumentsBeforePassthrough) {
  auto outcome = parse({"--agent", "claude", "-D", "--", "--model", "opus"});
  ASSERT_TRUE(std::holds_alternative<RunArgs>(outcome));
  EXPECT_EQ(std::get<RunArgs>(outcome).passthrough,
            (std::vector<std::string>{"--strict-mcp-config", "--dangerously-skip-permissions", "--model", "opus"}));

  // The flag precedes the agent here, so the defaults can be picked only once the agent is known,
  // not at the moment the flag is read.
  auto gemini = std::get<RunArgs>(parse({"--defaults", "--agent", "gemini"}));
  EXPECT_EQ(gemini.passthrough, std::vector<std::string>{"--yolo"});
  // For codex the flag adds nothing, so the passthrough is just the "x" from the line.
  auto codex = std::get<RunArgs>(parse({"--agent", "codex", "-D", "--", "x"}));
  EXPECT_EQ(codex.passthrough, std::vector<std::string>{"x"});
}

// Sets the run options in one line, mixing the `--name value` and `--name=value` forms. Repeated
// options behave in two ways: --agent and --config keep the last value, while --add-dir, --env and
// --op-secret-set collect every value in line order.
TEST(ParseCommandLine, RunFlagsFillTheRunRequest) {
  // clang-format off
  auto outcome = parse({"--agent", "pi", "--agent=claude", "--browser", "--tmux", "--psp", "--psp-keep", "--yolo",
                        "--root", "--lockdown", "--wayland-compositor-passthrough", "--stop-when-done", "--config",
                        "a.toml", "--config=b.toml", "-d", "/x", "--add-dir", "-y", "--add-dir=/z", "--env", "A=",
                        "--env=B=c=d", "-1", "v/i", "--op-secret-set=w/j", "--", "--agent", "--help", "--"});
  // clang-format on
  ASSERT_TRUE(std::holds_alternative<RunArgs>(outcome));
  // Starts from the defaults and changes only what the line sets. As the whole struct is compared,
  // a field that the line should not touch but does also fails the test.
  RunArgs expected;
  expected.agent = AgentKind::claude;
  expected.browser = expected.tmux = expected.psp = expected.psp_keep = expected.yolo = expected.root = true;
  expected.lockdown = expected.wayland_passthrough = expected.stop_when_done = true;
  // "a.toml" came first and is replaced by the later "b.toml".
  expected.config_path = "b.toml";
  // "-y" is here because it directly follows --add-dir and is taken as its value, not read as a
  // flag.
  expected.add_dirs = {"/x", "-y", "/z"};
  // An assignment splits at its first '='. "A=" therefore gives A an empty value, and in
  // `--env=B=c=d` the first '=' ends the option name, the next ends the variable name, and "c=d"
  // is left as the value.
  expected.env = {{"A", ""}, {"B", "c=d"}};
  expected.op_secret_sets = {"v/i", "w/j"};
  // The first `--` is dropped and everything after it is kept as it stands, so "--help" does not
  // ask for help here and the second "--" survives as an ordinary argument.
  expected.passthrough = {"--agent", "--help", "--"};
  EXPECT_EQ(std::get<RunArgs>(outcome), expected);
}

// Run mode and subcommands differ here: `update-image --config ""` in the error table is
// missing_config_value, while a run accepts the empty string as the path.
TEST(ParseCommandLine, RunModeTakesAnEmptyNextArgumentAsTheValue) {
  auto run = std::get<RunArgs>(parse({"--agent", "shell", "--config", ""}));
  // The optional holds an empty string, which is not the same as std::nullopt, the state without a
  // path.
  EXPECT_EQ(run.config_path, std::optional<std::string>(""));
}

// Successful subcommand lines, each compared with the complete Command value, so the concrete
// command type counts as well as its options.
TEST(ParseCommandLine, SubcommandsAndTheirOptions) {
  struct Case {
    std::vector<std::string> arguments;
    Command expected;
  };
  // Points that are easy to break: `uninstall -h` yields the command itself, not a help request.
  // `update` and `update-image` give different command types. A repeated option keeps its last
  // value, as does a catalog path followed by --packages: a.json, then b.json, ends as b.json. The
  // words `node`, `runtime` and `runtimes` lead to the same command, and an extra "node" may stand
  // before or after the action, so `runtime node install node 20.1` installs "20.1". The list
  // action leaves the version empty.
  std::vector<Case> cases = {
      {{"setup"}, SetupCommand{}},
      {{"setup", "--config=s.toml"}, SetupCommand{"s.toml"}},
      {{"doctor"}, DoctorCommand{}},
      {{"doctor", "--config", "d.toml"}, DoctorCommand{"d.toml"}},
      {{"config"}, ConfigCommand{}},
      {{"config", "--config", "a.toml", "--config", "c.toml"}, ConfigCommand{"c.toml"}},
      {{"uninstall", "-h"}, UninstallCommand{}},
      {{"update-image", "--keep-existing", "--config=c.toml"}, UpdateImageCommand{{"c.toml", true}}},
      {{"update", "--config", "c.toml"}, UpdateCommand{{"c.toml", false}}},
      {{"update-agents"}, UpdateAgentsCommand{}},
      {{"update-agents", "--config", "u.toml"}, UpdateAgentsCommand{"u.toml"}},
      {{"install", "--link-self", "--force", "--add-agent-mounts"}, InstallCommand{{true, true, true}}},
      {{"create-aliases"}, CreateAliasesCommand{}},
      {{"create-aliases", "--force", "--mode", "both", "--shell=zsh"},
       CreateAliasesCommand{{true, AliasMode::both, ShellKind::zsh}}},
      {{"completions", "--shell", "fish"}, CompletionsCommand{ShellKind::fish}},
      {{"completions", "--shell=bash", "--shell", "zsh"}, CompletionsCommand{ShellKind::zsh}},
      {{"tools", "cat.json"}, ToolsCommand{{"cat.json", std::nullopt}}},
      {{"tools", "a.json", "--packages", "b.json", "--config", "c.toml"}, ToolsCommand{{"b.json", "c.toml"}}},
      {{"node", "install", "22"}, NodeRuntimeCommand{{NodeCommand::Action::install, "22", std::nullopt}}},
      {{"runtime", "node", "install", "node", "20.1", "--config", "c"},
       NodeRuntimeCommand{{NodeCommand::Action::install, "20.1", "c"}}},
      {{"runtimes", "list"}, NodeRuntimeCommand{{NodeCommand::Action::list, "", std::nullopt}}},
      {{"node", "list", "node"}, NodeRuntimeCommand{{NodeCommand::Action::list, "", std::nullopt}}},
  };
  for (const Case& c : cases) {
    ParseOutcome outcome = parse(c.arguments);
    // The argument list is added to the message because all rows share one test and the line
    // number alone would not tell which row failed.
    ASSERT_TRUE(std::holds_alternative<Command>(outcome)) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<Command>(outcome), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

// Builds the errors directly, without parsing, so only the wording is under test. An empty value
// is still quoted, as ''.
TEST(ParseError, MessagesAreFixedTexts) {
  EXPECT_EQ((ParseError{Kind::missing_agent, ""}).message(),
            "missing required argument: --agent <pi|claude|codex|gemini|opencode|shell>");
  EXPECT_EQ((ParseError{Kind::unexpected_positional, ""}).message(),
            "unexpected positional argument '' (use '--' before passthrough args)");
  EXPECT_EQ((ParseError{Kind::reserved_env_prefix, "KIV_HOME"}).message(),
            "environment variable 'KIV_HOME' uses the reserved KIV_ prefix");
  EXPECT_EQ((ParseError{Kind::missing_catalog_path, ""}).message(),
            "missing tool catalog JSON path (use `kiv tools <path>` or `kiv tools --packages <path>`)");
}

// The text in the program must equal the asset file in the source tree; the checks after that pin
// parts of the content itself.
TEST(UsageText, IsTheFixedText) {
  std::string_view usage = usage_text();
  EXPECT_EQ(usage, test_support::asset_source_text("usage.txt"));
  EXPECT_TRUE(usage.starts_with("Usage: kiv [command] --agent <pi|claude|codex|gemini|opencode|shell> [flags]"));
  EXPECT_TRUE(usage.ends_with("--config <path>             Use an alternate KIV config file\n"));
  EXPECT_EQ(usage.find("\n\nRun flags:"), std::string_view::npos);
  // Both searches return their first match, so they agree only if the first "config " in the text
  // is the one that begins "config <path>". A command entry named config further up would make the
  // first position smaller. Both being npos is ruled out by the ends_with check above.
  EXPECT_EQ(usage.find("config "), usage.find("config <path>"));  // `config` is not listed as a command
}

}  // namespace
}  // namespace kiv
