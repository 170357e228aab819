#include "agents/agent_profile.h"

#include <algorithm>
#include <array>

namespace kiv {

namespace {

constexpr RuntimeDirectory PNPM_HOME{"pnpm-home", "/usr/local/pnpm"};
constexpr RuntimeDirectory CODEX_INSTALL{"codex-install", "/opt/codex-home"};
constexpr RuntimeDirectory OPENCODE_INSTALL{"opencode-install", "/opt/opencode-home"};
constexpr RuntimeDirectory CLAUDE_INSTALL{"claude-install", "/opt/claude-home"};

constexpr std::array<RuntimeDirectory, 1> PNPM_RUNTIME = {PNPM_HOME};
constexpr std::array<RuntimeDirectory, 1> CLAUDE_RUNTIME = {CLAUDE_INSTALL};
constexpr std::array<RuntimeDirectory, 2> CODEX_RUNTIME = {PNPM_HOME, CODEX_INSTALL};
constexpr std::array<RuntimeDirectory, 1> OPENCODE_RUNTIME = {OPENCODE_INSTALL};

constexpr std::array<std::string_view, 1> PI_HOME = {"/home/dev/.pi"};
constexpr std::array<std::string_view, 2> CLAUDE_HOME = {"/home/dev/.claude.json", "/home/dev/.claude"};
constexpr std::array<std::string_view, 1> CODEX_HOME = {"/home/dev/.codex"};
constexpr std::array<std::string_view, 1> GEMINI_HOME = {"/home/dev/.gemini"};
constexpr std::array<std::string_view, 1> OPENCODE_HOME = {"/home/dev/.config/opencode"};

constexpr std::array<std::string_view, 2> CLAUDE_DEFAULT_ARGS = {"--strict-mcp-config",
                                                                 "--dangerously-skip-permissions"};
constexpr std::array<std::string_view, 1> GEMINI_DEFAULT_ARGS = {"--yolo"};

const std::array<AgentProfile, 6> PROFILES = {{
    {AgentKind::pi, PI_HOME, PNPM_RUNTIME, {}, GuardKind::pi_extension, false, true},
    {AgentKind::claude, CLAUDE_HOME, CLAUDE_RUNTIME, CLAUDE_DEFAULT_ARGS, GuardKind::claude_hook, true, false},
    {AgentKind::codex, CODEX_HOME, CODEX_RUNTIME, {}, GuardKind::none, false, false},
    {AgentKind::gemini, GEMINI_HOME, PNPM_RUNTIME, GEMINI_DEFAULT_ARGS, GuardKind::none, false, false},
    {AgentKind::opencode, OPENCODE_HOME, OPENCODE_RUNTIME, {}, GuardKind::none, false, false},
    {AgentKind::shell, {}, {}, {}, GuardKind::none, false, false},
}};

}  // namespace

const AgentProfile& agent_profile(AgentKind agent) {
  for (const AgentProfile& profile : PROFILES) {
    if (profile.agent == agent) return profile;
  }
  return PROFILES.back();
}

const AgentProfile* agent_owning_home(std::string_view container_path) {
  for (const AgentProfile& profile : PROFILES) {
    if (std::find(profile.home_mounts.begin(), profile.home_mounts.end(), container_path) !=
        profile.home_mounts.end()) {
      return &profile;
    }
  }
  return nullptr;
}

}  // namespace kiv
