/*
 * Checks that agent names and kinds convert into each other, in a fixed order and by exact match.
 */
#include "agents/agent_kind.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(AgentKind, NamesRoundTripInCanonicalOrder) {
  std::vector<std::string_view> names;
  for (AgentKind agent : all_agent_kinds) {
    names.push_back(format_agent_kind(agent));
    EXPECT_EQ(parse_agent_kind(format_agent_kind(agent)), agent);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"pi", "claude", "codex", "gemini", "opencode", "shell"}));
}

TEST(AgentKind, MatchesOnlyExactNames) {
  // Case, surrounding blanks and a trailing newline all count, so callers must trim their input
  // before parsing.
  for (std::string_view text : {"Claude", "CLAUDE", " claude", "claude ", "", "pi\n"}) {
    EXPECT_FALSE(parse_agent_kind(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kiv
