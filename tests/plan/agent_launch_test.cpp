/*
 * Fixes what build_agent_launch_command returns for each agent kind: program, arguments,
 * environment, directories, preparatory shell step and browser skill. Two tables compare these
 * with literal values, arguments in exact order, so a changed path or flag has to be changed here
 * too. The last test hands the generated printf to a real bash, because only a shell can show that
 * its quoting yields the intended line.
 */
#include "plan/agent_launch.h"

#include <gtest/gtest.h>

#include "agents/agent_kind.h"
#include "process/child_process.h"

namespace kiv {
namespace {

// The codex arguments and the opencode step below repeat this sentence inside their own quoting
// instead of using the constant, so a change of wording must be made in each place.
const std::string SANDBOX = "Sandbox: use host.containers.internal (localhost is container-local).";
const std::string ROOT = "You have root access. Install any packages you need with dnf/pip.";
// The option is given once per prompt: a root run has it twice, first with SANDBOX and then with
// ROOT.
const std::string PROMPT = "--append-system-prompt";

// Builds the single JSON argument that follows --settings. The hook path is inserted unescaped, so
// it must hold no quote or backslash.
std::string claude_settings(const std::string& hook) {
  return R"({"sandbox":{"enabled":false},"hooks":{"PreToolUse":[{"matcher":"Bash|Read|Write|Edit|Grep|Glob",)"
         R"("hooks":[{"type":"command","command":")" +
         hook + R"(","timeout":5}]}]}})";
}

TEST(AgentLaunch, ArgumentsPerAgentAndSwitches) {
  struct Case {
    AgentKind agent;
    bool guards;
    bool root;
    bool lockdown;
    std::vector<std::string> args;
  };
  // Lockdown leaves this path unchanged for pi, while claude's hook directory moves from the home
  // directory to /run/kiv-claude-hooks.
  const std::string pi_guard = "/home/dev/.pi/agent/extensions/guard.ts";
  const std::vector<std::string> codex_args = {
      "-c", R"(developer_instructions="Sandbox: use host.containers.internal (localhost is container-local).")"};
  // Without guards, claude loses --settings and --plugin-dir together and pi loses its -e pair;
  // the other options stay.
  std::vector<Case> cases = {
      {AgentKind::pi, true, false, false, {"-e", pi_guard, PROMPT, SANDBOX}},
      {AgentKind::pi, false, false, false, {PROMPT, SANDBOX}},
      {AgentKind::pi, true, true, false, {"-e", pi_guard, PROMPT, SANDBOX, PROMPT, ROOT}},
      {AgentKind::pi, true, false, true, {"-e", pi_guard, PROMPT, SANDBOX}},
      {AgentKind::claude,
       true,
       false,
       false,
       {"--dangerously-skip-permissions", "--settings", claude_settings("/home/dev/.config/kiv/hooks/guard.sh"),
        "--plugin-dir", "/home/dev/.config/kiv/hooks", PROMPT, SANDBOX}},
      {AgentKind::claude, false, false, false, {"--dangerously-skip-permissions", PROMPT, SANDBOX}},
      {AgentKind::claude, false, true, false, {"--dangerously-skip-permissions", PROMPT, SANDBOX, PROMPT, ROOT}},
      {AgentKind::claude,
       true,
       false,
       true,
       {"--dangerously-skip-permissions", "--settings", claude_settings("/run/kiv-claude-hooks/guard.sh"),
        "--plugin-dir", "/run/kiv-claude-hooks", PROMPT, SANDBOX}},
  };
  // The remaining agents ignore every switch.
  for (AgentKind agent : {AgentKind::codex, AgentKind::gemini, AgentKind::opencode, AgentKind::shell}) {
    // Each number from 0 to 7 is one set of switches: 1 is guards, 2 is root, 4 is lockdown. So 5
    // means guards and lockdown without root, and the four agents add 32 cases.
    for (int bits = 0; bits < 8; ++bits) {
      cases.push_back({agent, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                       agent == AgentKind::codex ? codex_args : std::vector<std::string>{}});
    }
  }
  for (const Case& c : cases) {
    // A skill path is passed for each agent, yet it must not show up in args; it is returned in
    // fields of its own.
    AgentLaunchCommand command = build_agent_launch_command(c.agent, "/skills/browser", c.guards, c.root, c.lockdown);
    EXPECT_EQ(command.args, c.args) << format_agent_kind(c.agent) << " guards=" << c.guards << " root=" << c.root
                                    << " lockdown=" << c.lockdown;
  }
}

TEST(AgentLaunch, ProgramsAndPreparationPerAgent) {
  struct Case {
    AgentKind agent;
    std::string program;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> dirs;
    std::string prestep;
    bool node_bootstrap;
  };
  // A step or directory list left empty here means the agent must have none, which the comparison
  // enforces as strictly as a present one.
  std::vector<Case> cases = {
      {AgentKind::pi, "/usr/local/pnpm/bin/pi", {}, {}, "", true},
      {AgentKind::claude,
       "claude",
       {},
       {},
       "ln -sf /opt/claude-home/.local/bin/claude /home/dev/.local/bin/claude",
       false},
      {AgentKind::codex, "/usr/local/pnpm/codex", {}, {}, "", false},
      {AgentKind::gemini, "/usr/local/pnpm/bin/gemini", {}, {}, "", true},
      {AgentKind::opencode,
       "/opt/opencode-home/.opencode/bin/opencode",
       {{"OPENCODE_CONFIG_CONTENT", R"({"instructions":["/tmp/kiv-opencode/sandbox-instructions.md"]})"}},
       {"/home/dev/.local/share/opencode", "/home/dev/.cache/opencode", "/tmp/kiv-opencode"},
       "printf '%s\\n' 'Sandbox: use host.containers.internal (localhost is container-local).' > "
       "/tmp/kiv-opencode/sandbox-instructions.md",
       false},
      {AgentKind::shell, "bash", {}, {"/home/dev/.local/share/opencode", "/home/dev/.cache/opencode"}, "", false},
  };
  for (const Case& c : cases) {
    AgentLaunchCommand command = build_agent_launch_command(c.agent, "", true, false, false);
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.env, c.env) << format_agent_kind(c.agent);
    EXPECT_EQ(command.dirs, c.dirs) << format_agent_kind(c.agent);
    EXPECT_EQ(command.prestep, c.prestep) << format_agent_kind(c.agent);
    EXPECT_EQ(command.node_bootstrap, c.node_bootstrap) << format_agent_kind(c.agent);
  }
}

TEST(AgentLaunch, OnlyPiCarriesTheBrowserSkill) {
  AgentLaunchCommand pi = build_agent_launch_command(AgentKind::pi, "/skills/browser", true, false, false);
  EXPECT_EQ(pi.browser_skill_option, "--skill");
  EXPECT_EQ(pi.browser_skill_path, "/skills/browser");
  // Walks the program's own list of kinds, so an agent added there is checked here without an
  // edit.
  for (AgentKind agent : all_agent_kinds) {
    if (agent == AgentKind::pi) continue;
    AgentLaunchCommand command = build_agent_launch_command(agent, "/skills/browser", true, false, false);
    // For the other agents the option is absent, not an empty string, while the path is empty.
    EXPECT_EQ(command.browser_skill_option, std::nullopt) << format_agent_kind(agent);
    EXPECT_EQ(command.browser_skill_path, "") << format_agent_kind(agent);
  }
}

TEST(AgentLaunch, OpencodePreparationWritesThePromptLine) {
  // The cut is made at the first " > ", so the prompt text itself must not contain that sequence.
  std::string prestep = build_agent_launch_command(AgentKind::opencode, "", true, false, false).prestep;
  // The same printf run by a real shell, redirected to standard output instead of the file.
  std::string to_stdout = prestep.substr(0, prestep.find(" > "));
  auto result = run_captured({"bash", "-c", to_stdout});
  ASSERT_TRUE(result.has_value());
  // The newline comes from printf's '%s\n' format; the prompt constant has none.
  EXPECT_EQ(result->stdout_text, SANDBOX + "\n");
}

}  // namespace
}  // namespace kiv
