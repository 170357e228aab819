#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kiv {

/// The agent a run starts. The order is the canonical order of agent lists.
enum class AgentKind { pi, claude, codex, gemini, opencode, shell };

inline constexpr std::array<AgentKind, 6> all_agent_kinds = {AgentKind::pi,     AgentKind::claude,   AgentKind::codex,
                                                             AgentKind::gemini, AgentKind::opencode, AgentKind::shell};

/// The agent's exact lower-case name, e.g. "claude".
std::string_view format_agent_kind(AgentKind agent);

/// The agent whose name equals `text` byte for byte; no case folding, no trimming.
std::optional<AgentKind> parse_agent_kind(std::string_view text);

}  // namespace kiv
