#include "run/run_agent.h"

#include <gtest/gtest.h>

#include "config/load.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using testing::run_kiv;
using testing::TempDir;
using testing::user_environment;
using testing::write_text;

RunArgs args_for(AgentKind agent) {
  RunArgs args;
  args.agent = agent;
  return args;
}

TEST(CheckRunFlags, LockdownRefusesFlagsInTheirFixedOrder) {
  RunArgs args = args_for(AgentKind::pi);
  args.lockdown = true;
  args.root = true;
  args.browser = true;
  EXPECT_EQ(check_run_flags(args), "--lockdown cannot be combined with --browser");
  args.browser = false;
  args.psp_keep = true;
  EXPECT_EQ(check_run_flags(args), "--lockdown cannot be combined with --psp-keep");
  args.psp_keep = false;
  EXPECT_EQ(check_run_flags(args), "--lockdown cannot be combined with --root");
  args.root = false;
  args.wayland_passthrough = true;
  EXPECT_EQ(check_run_flags(args), "--lockdown cannot be combined with --wayland-compositor-passthrough");
  args.op_secret_sets = {"v/i"};
  args.psp = true;
  EXPECT_EQ(check_run_flags(args), "--lockdown cannot be combined with --op-secret-set / -1");
}

TEST(CheckRunFlags, OtherChecks) {
  RunArgs args = args_for(AgentKind::pi);
  args.psp_keep = true;
  EXPECT_EQ(check_run_flags(args), "--psp-keep requires --psp");
  args.psp = true;
  EXPECT_EQ(check_run_flags(args), std::nullopt);
  args.op_secret_sets = {"vault/item", "novault"};
  args.lockdown = true;  // the 1Password values are checked first
  EXPECT_EQ(check_run_flags(args), "invalid 1Password source (expected VAULT/ITEM)");
}

TEST(ParseOnePasswordSource, SplitsAtTheFirstSlash) {
  EXPECT_EQ(parse_onepassword_source("v/i/j").value(), (OnePasswordSource{"v", "i/j"}));
  for (std::string_view bad : {"", "/i", "v/", "vi"}) EXPECT_FALSE(parse_onepassword_source(bad).has_value()) << bad;
}

TEST(DisabledAgentMessage, ShellAlwaysRuns) {
  Config config;
  config.config_path = "/home/u/my config.toml";
  config.enabled_agents = {AgentKind::pi};
  EXPECT_EQ(disabled_agent_message(AgentKind::shell, config), std::nullopt);
  EXPECT_EQ(disabled_agent_message(AgentKind::pi, config), std::nullopt);
  EXPECT_EQ(disabled_agent_message(AgentKind::codex, config),
            "agent 'codex' is disabled by [sandbox].enabled_agents in /home/u/my config.toml or the active trusted "
            "repository config; enable it there, then run `kiv update-agents --config '/home/u/my config.toml'`");
}

TEST(KivRun, FlagProblemsExitTwoBeforeTheConfigurationIsRead) {
  TempDir home;
  auto result = run_kiv({"--agent", "pi", "--lockdown", "--browser", "--root"}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 2);
  EXPECT_EQ(result.stderr_text, "error: --lockdown cannot be combined with --browser\n");
  EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/config.toml"));

  auto keep = run_kiv({"--agent", "pi", "--psp-keep"}, user_environment(home.path()));
  EXPECT_EQ(keep.status.code, 2);
  EXPECT_EQ(keep.stderr_text, "error: --psp-keep requires --psp\n");
}

TEST(KivRun, ADisabledAgentExitsTwo) {
  TempDir home;
  write_text(home / "c.toml", "[sandbox]\nimage = \"i\"\ncontainerfile = \"/c\"\ncache_dir = \"" + (home / "cache").string() +
                                  "\"\ngitconfig_path = \"/g\"\nauth_key = \"/a\"\nsign_key = \"/s\"\nenabled_agents = []\n");
  auto result = run_kiv({"--agent", "codex", "--config", (home / "c.toml").string()}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 2);
  EXPECT_TRUE(result.stderr_text.starts_with("error: agent 'codex' is disabled by [sandbox].enabled_agents in " +
                                             (home / "c.toml").string()));
}

}  // namespace
}  // namespace kiv
