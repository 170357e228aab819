#include "plan/agent_launch.h"

#include <fmt/format.h>

#include "plan/container_paths.h"
#include "util/shell_quote.h"

namespace kiv {

namespace {

constexpr std::string_view PROMPT_OPTION = "--append-system-prompt";
constexpr std::string_view PI_GUARD_EXTENSION = "/home/dev/.pi/agent/extensions/guard.ts";
constexpr std::string_view OPENCODE_INSTRUCTIONS_FILE = "/tmp/kiv-opencode/sandbox-instructions.md";

// The ordinary hook directory is the "kiv-hooks" runtime volume; a lockdown run gets a staged
// copy instead, because it mounts no runtime volumes.
std::string_view claude_hook_dir(bool lockdown) {
  return lockdown ? CONTAINER_LOCKDOWN_CLAUDE_HOOKS : CONTAINER_GUARD_HOOKS;
}

// The path goes in unescaped: it is one of our fixed paths and needs no JSON escape.
std::string claude_settings(std::string_view hook_path) {
  return fmt::format(
      R"({{"sandbox":{{"enabled":false}},"hooks":{{"PreToolUse":[{{"matcher":"Bash|Read|Write|Edit|Grep|Glob",)"
      R"("hooks":[{{"type":"command","command":"{}","timeout":5}}]}}]}}}})",
      hook_path);
}

// Codex reads `-c key=value` values as TOML, so the prompt becomes a TOML basic string.
std::string toml_basic_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void append_prompts(std::vector<std::string>& args, bool root) {
  args.emplace_back(PROMPT_OPTION);
  args.push_back(sandbox_prompt());
  if (root) {
    args.emplace_back(PROMPT_OPTION);
    args.emplace_back(ROOT_PROMPT);
  }
}

AgentLaunchCommand pi_command(std::string_view pi_skill_path, bool guards, bool root) {
  AgentLaunchCommand command;
  command.program = "/usr/local/pnpm/bin/pi";
  if (guards) command.args = {"-e", std::string(PI_GUARD_EXTENSION)};
  append_prompts(command.args, root);
  command.browser_skill_option = "--skill";
  command.browser_skill_path = std::string(pi_skill_path);
  command.node_bootstrap = true;
  return command;
}

AgentLaunchCommand claude_command(bool guards, bool root, bool lockdown) {
  AgentLaunchCommand command;
  command.program = "claude";
  command.args = {"--dangerously-skip-permissions"};
  if (guards) {
    std::string_view hook_dir = claude_hook_dir(lockdown);
    command.args.insert(command.args.end(), {"--settings", claude_settings(fmt::format("{}/guard.sh", hook_dir)),
                                             "--plugin-dir", std::string(hook_dir)});
  }
  append_prompts(command.args, root);
  // The program is named without a path: this link puts it into the search path's first
  // directory.
  command.prestep = "ln -sf /opt/claude-home/.local/bin/claude /home/dev/.local/bin/claude";
  return command;
}

AgentLaunchCommand codex_command() {
  AgentLaunchCommand command;
  command.program = "/usr/local/pnpm/codex";
  command.args = {"-c", "developer_instructions=" + toml_basic_string(sandbox_prompt())};
  return command;
}

AgentLaunchCommand gemini_command() {
  AgentLaunchCommand command;
  command.program = "/usr/local/pnpm/bin/gemini";
  command.node_bootstrap = true;
  return command;
}

std::vector<std::string> opencode_state_dirs() {
  return {"/home/dev/.local/share/opencode", "/home/dev/.cache/opencode"};
}

AgentLaunchCommand opencode_command() {
  AgentLaunchCommand command;
  command.program = "/opt/opencode-home/.opencode/bin/opencode";
  command.env = {{"OPENCODE_CONFIG_CONTENT", fmt::format(R"({{"instructions":["{}"]}})", OPENCODE_INSTRUCTIONS_FILE)}};
  command.dirs = opencode_state_dirs();
  command.dirs.emplace_back("/tmp/kiv-opencode");
  // The file lies in /tmp, which does not survive the container, so it is written anew on
  // every start.
  command.prestep =
      fmt::format("printf '%s\\n' {} > {}", shell_quote(sandbox_prompt()), shell_quote(OPENCODE_INSTRUCTIONS_FILE));
  return command;
}

AgentLaunchCommand shell_command() {
  AgentLaunchCommand command;
  command.program = "bash";
  command.dirs = opencode_state_dirs();
  return command;
}

}  // namespace

std::string sandbox_prompt() {
  return fmt::format("Sandbox: use {} (localhost is container-local).", PODMAN_HOST_ALIAS);
}

AgentLaunchCommand build_agent_launch_command(AgentKind agent, std::string_view pi_skill_path, bool guards, bool root,
                                              bool lockdown) {
  switch (agent) {
    case AgentKind::pi: return pi_command(pi_skill_path, guards, root);
    case AgentKind::claude: return claude_command(guards, root, lockdown);
    case AgentKind::codex: return codex_command();
    case AgentKind::gemini: return gemini_command();
    case AgentKind::opencode: return opencode_command();
    case AgentKind::shell: return shell_command();
  }
  return shell_command();
}

}  // namespace kiv
