/*
 * Drives check_run_flags with hand-built RunArgs and compares either the exact refusal or the
 * parsed 1Password sources. Each test changes one RunArgs step by step, so a later expectation
 * depends on the flags the earlier ones left set.
 */
#include "run/run_flags.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

RunArgs args_for(AgentKind agent) {
  RunArgs args;
  args.agent = agent;
  return args;
}

std::string refusal(const RunArgs& args) {
  auto checked = check_run_flags(args);
  // Accepted flags give an empty string, so a wrong acceptance shows up as a failed comparison.
  if (checked) return "";
  EXPECT_EQ(checked.error().exit_code, 2);
  return checked.error().message.value_or("");
}

TEST(CheckRunFlags, LockdownRefusesFlagsInTheirFixedOrder) {
  RunArgs args = args_for(AgentKind::pi);
  args.lockdown = true;
  // root stays set through the first two checks, which shows that --browser and --psp-keep are
  // reported ahead of it.
  args.root = true;
  args.browser = true;
  EXPECT_EQ(refusal(args), "--lockdown cannot be combined with --browser");
  args.browser = false;
  args.psp_keep = true;
  EXPECT_EQ(refusal(args), "--lockdown cannot be combined with --psp-keep");
  args.psp_keep = false;
  EXPECT_EQ(refusal(args), "--lockdown cannot be combined with --root");
  args.root = false;
  args.wayland_passthrough = true;
  EXPECT_EQ(refusal(args), "--lockdown cannot be combined with --wayland-compositor-passthrough");
  args.op_secret_sets = {"v/i"};
  args.psp = true;
  EXPECT_EQ(refusal(args), "--lockdown cannot be combined with --op-secret-set / -1");
}

TEST(CheckRunFlags, OtherChecksAndTheParsedSources) {
  RunArgs args = args_for(AgentKind::pi);
  args.psp_keep = true;
  EXPECT_EQ(refusal(args), "--psp-keep requires --psp");
  args.psp = true;
  args.op_secret_sets = {"vault/item", "a/b/c"};
  auto sources = check_run_flags(args);
  ASSERT_TRUE(sources.has_value());
  // Only the first slash splits: a/b/c becomes vault a and item b/c.
  EXPECT_EQ(*sources, (std::vector<OnePasswordSource>{{"vault", "item"}, {"a", "b/c"}}));
  args.op_secret_sets = {"vault/item", "novault"};
  args.lockdown = true;  // the 1Password values are checked first
  EXPECT_EQ(refusal(args), "invalid 1Password source (expected VAULT/ITEM)");
}

}  // namespace
}  // namespace kiv
