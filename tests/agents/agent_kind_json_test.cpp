/*
 * Checks the JSON form of an agent kind in both directions: it is written as a quoted name, and
 * read from that string or from an object with the name as key and null as value. Refusals are
 * compared word for word, position included.
 */
#include "agents/agent_kind_json.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

json::ReadResult<AgentKind> read_agent(std::string_view text) { return json::read_document<AgentKind>(text); }

TEST(AgentKindJson, EveryAgentReadsBackFromItsJsonForm) {
  for (AgentKind agent : all_agent_kinds) {
    std::string text = json::write_compact(serialize_agent_kind(agent));
    EXPECT_EQ(text, "\"" + std::string(format_agent_kind(agent)) + "\"");
    // A failed read compares unequal to the agent, so this checks success and value together.
    EXPECT_EQ(read_agent(text), agent) << text;
    EXPECT_EQ(read_agent("{\"" + std::string(format_agent_kind(agent)) + "\": null}"), agent);
  }
}

TEST(AgentKindJson, RefusesOtherNamesAndTypes) {
  const std::string names = "expected one of `pi`, `claude`, `codex`, `gemini`, `opencode`, `shell`";
  // The column is where reading stopped: for `"Pi"` it is 4, the closing quote, and for `{"pi":1}`
  // it is 7, the offending value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Pi")", "unknown variant `Pi`, " + names + " at line 1 column 4"},
      {R"("claude ")", "unknown variant `claude `, " + names + " at line 1 column 9"},
      {R"("")", "unknown variant ``, " + names + " at line 1 column 2"},
      {R"({"CLAUDE":null})", "unknown variant `CLAUDE`, " + names + " at line 1 column 9"},
      {R"({"pi":1})", "invalid type: integer `1`, expected unit variant at line 1 column 7"},
      {"3", "invalid type: integer `3`, expected enum AgentKind at line 1 column 1"},
      {"[]", "invalid type: sequence, expected enum AgentKind at line 1 column 1"},
  };
  for (const auto& [text, display] : cases) {
    auto agent = read_agent(text);
    ASSERT_FALSE(agent.has_value()) << text;
    EXPECT_EQ(agent.error().display(), display) << text;
  }
}

}  // namespace
}  // namespace kiv
