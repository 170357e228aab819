#include "cli_node/program.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::run_kiv;
using test_support::TempDir;
using test_support::user_environment;

std::string usage() { return std::string(usage_text()); }

TEST(KivBinary, HelpGoesToStandardOutput) {
  TempDir home;
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--help"},
                                             {"-h"},
                                             {"--agent", "shell", "--help"},
                                             {"install", "--help"},
                                             {"node", "-h"}}) {
    CapturedOutput result = run_kiv(arguments, user_environment(home.path()));
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.stdout_text, usage() + "\n");
    EXPECT_EQ(result.stderr_text, "");
  }
}

TEST(KivBinary, UsageErrorsGoToStandardErrorWithExitCodeTwo) {
  TempDir home;
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  std::vector<Case> cases = {
      {{}, "missing required argument: --agent <pi|claude|codex|gemini|opencode|shell>"},
      {{"--bogus", "--help"}, "unexpected flag '--bogus'"},
      {{"--agent", "pi", ""}, "unexpected positional argument '' (use '--' before passthrough args)"},
      {{"--agent", "pi", "--env", "KIV_HOME=x"}, "environment variable 'KIV_HOME' uses the reserved KIV_ prefix"},
      {{"completions"}, "missing value for --shell"},
  };
  for (const Case& c : cases) {
    CapturedOutput result = run_kiv(c.arguments, user_environment(home.path()));
    EXPECT_EQ(result.status.code, 2) << c.message;
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "error: " + c.message + "\n\n" + usage() + "\n");
  }
}

TEST(KivBinary, ConfigWithoutATerminalFailsUnderItsLabelAfterTheStarterFile) {
  TempDir home;
  CapturedOutput result = run_kiv({"config"}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 1);
  const std::string config = (home / ".config/kiv/config.toml").string();
  EXPECT_EQ(result.stderr_text, "[kiv] No config found at " + config + "\nCreate a starter config now? [Y/n] " +
                                    "[kiv] Created starter config at " + config + "\n" +
                                    "config error: failed to initialize terminal: standard input is not a terminal\n");
}

TEST(KivBinary, ReleaseNoticeNeverReachesAPipe) {
  TempDir home;
  test_support::write_text(home / ".cache/kiv/update-check", "99999999999\n9.9.9\n");
  CapturedOutput result = run_kiv({"--help"}, user_environment(home.path()));
  EXPECT_EQ(result.stderr_text, "");
}

TEST(SkipsReleaseNotice, OnlyForCommandsWhoseOutputIsConsumed) {
  EXPECT_TRUE(skips_release_notice(UpdateImageCommand{}));
  EXPECT_TRUE(skips_release_notice(UpdateCommand{}));
  EXPECT_TRUE(skips_release_notice(CompletionsCommand{}));
  EXPECT_TRUE(skips_release_notice(NodeRuntimeCommand{}));
  EXPECT_FALSE(skips_release_notice(DoctorCommand{}));
  EXPECT_FALSE(skips_release_notice(CreateAliasesCommand{}));
  EXPECT_FALSE(skips_release_notice(ToolsCommand{}));
}

}  // namespace
}  // namespace kiv
