/*
 * Checks how a JSON file becomes a tool catalog and which message each kind of fault produces. The
 * rule cases change the sample catalog, write it to a temporary file through load_error and
 * compare the text that load_tool_catalog reports. Reading faults name a place in the JSON, while
 * rule faults name the first broken rule, so some cases also fix the order of the checks. The last
 * test compares the repository's example catalog with the built-in defaults.
 */
#include "tools/tool_catalog.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_profile.h"
#include "config/lock_files.h"
#include "config/raw_config.h"
#include "support/test_support.h"
#include "support/tool_catalog_fixture.h"
#include "tools/tool_catalog_validation.h"
#include "tools/tool_configurator_model.h"

namespace kiv::tools {
namespace {

using nlohmann::ordered_json;
using test_support::sample_catalog_json;

/// What a catalog with the wrong number of groups is told: the groups it needs, by id and name.
const std::string count_message =
    "catalog must define the three profession groups 'general' (General), 'software-development' (Software "
    "Development) and 'operations-devops' (Operations and DevOps), and may define 'ai-tools' (AI Tools)";

// Gives a reference into the catalog, so an assignment changes the catalog itself. The sample
// holds ripgrep, yq, fd and bat at 0 to 3. An index past the end would not fail: nlohmann's
// operator[] on a non-const array fills the gap with nulls.
ordered_json& tool(ordered_json& catalog, std::size_t index) { return catalog["tools"][index]; }
// The sample holds general, software-development and operations-devops at 0 to 2.
ordered_json& group(ordered_json& catalog, std::size_t index) { return catalog["groups"][index]; }

// Goes through a real file, so reading, parsing and validation all take part. `(loaded)` stands
// for success, which lets one string comparison serve accepted and refused catalogs alike.
std::string load_error(const std::string& text) {
  test_support::TempDir directory;
  test_support::write_text(directory / "catalog.json", text);
  auto loaded = load_tool_catalog(directory / "catalog.json");
  if (loaded) return "(loaded)";
  return loaded.error().display();
}

TEST(ToolCatalogLoading, ReadsTheSampleInFileOrder) {
  test_support::TempDir directory;
  test_support::write_text(directory / "catalog.json", sample_catalog_json().dump(2) + "\n\n");
  auto catalog = load_tool_catalog(directory / "catalog.json");
  ASSERT_TRUE(catalog) << catalog.error().display();
  ASSERT_EQ(catalog->tools.size(), 4u);
  EXPECT_EQ(catalog->tools[0].id, "ripgrep");
  EXPECT_TRUE(catalog->tools[0].default_selected);
  EXPECT_TRUE(catalog->tools[2].dnf_packages.empty());
  EXPECT_TRUE(catalog->tools[2].download.has_value());
  EXPECT_FALSE(catalog->tools[2].github_release.has_value());
  EXPECT_TRUE(catalog->tools[3].github_release.has_value());
  ASSERT_EQ(catalog->agents.size(), 2u);
  EXPECT_EQ(catalog->agents[0].id, AgentKind::claude);
  // The order within a subcategory is kept as written: yq stands first here although ripgrep leads
  // the tool list.
  EXPECT_EQ(catalog->groups[1].subcategories[0].tools, (std::vector<std::string>{"yq", "ripgrep"}));
}

TEST(ToolCatalogLoading, NullSourcesReadAsAbsent) {
  ordered_json catalog = sample_catalog_json();
  // ripgrep keeps its packages as its one source. If null counted as a source, the rule of exactly
  // one would refuse the catalog. dnf_packages is stricter, since null there is a reading error.
  tool(catalog, 0)["download"] = nullptr;
  tool(catalog, 0)["github_release"] = nullptr;
  EXPECT_EQ(load_error(catalog.dump()), "(loaded)");
}

TEST(ToolCatalogLoading, AMissingFileIsAnIoError) {
  test_support::TempDir directory;
  auto loaded = load_tool_catalog(directory / "absent.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display().rfind("I/O error: ", 0), 0u) << loaded.error().display();
  EXPECT_NE(loaded.error().display().find("No such file or directory"), std::string::npos);
}

TEST(ToolCatalogLoading, TextThatIsNotUtf8IsAnIoError) {
  // The byte 0xFF never occurs in UTF-8. This text also lacks `tools` and `groups` and has a
  // string for an agent, yet the encoding is what gets reported.
  EXPECT_EQ(load_error("{\"agents\": [\"\xff\"]}"), "I/O error: stream did not contain valid UTF-8");
}

// One text that fails while it is read. `text` is a function so that a case can alter the sample
// in a few statements; `expected` is the whole message, prefix included.
struct ReadingCase {
  std::string description;
  std::function<std::string()> text;
  std::string expected;
};

// For an unknown or repeated key the column is that of its closing quote, counted from 1. In the
// `colour` case the key covers columns 38 to 45, and 45 is reported.
TEST(ToolCatalogLoading, ReadingErrorsNameTheKeyAndPlace) {
  const std::vector<ReadingCase> cases = {
      {"a tool without default",
       [] {
         // dump() writes a single line, so column 377 counts everything before it, agents
         // included. A change to the fixture's agents or its first tool can move this number and
         // the 384 of the next case.
         ordered_json catalog = sample_catalog_json();
         tool(catalog, 0).erase("default");
         return catalog.dump();
       },
       "tool catalog JSON error: missing field `default` at line 1 column 377"},
      {"dnf_packages set to null",
       [] {
         ordered_json catalog = sample_catalog_json();
         tool(catalog, 0)["dnf_packages"] = nullptr;
         return catalog.dump();
       },
       "tool catalog JSON error: invalid type: null, expected a sequence at line 1 column 384"},
      {"an unknown key in a tool lists all seven keys",
       [] { return std::string(R"({"agents": [], "tools": [{"id": "x", "colour": 1}], "groups": []})"); },
       "tool catalog JSON error: unknown field `colour`, expected one of `id`, `name`, `description`, `default`, "
       "`dnf_packages`, `download`, `github_release` at line 1 column 45"},
      {"an unknown key in a subcategory lists the two keys",
       [] {
         return std::string(
             R"({"agents": [], "tools": [], "groups": [{"id": "general", "name": "General", "subcategories": [{"title": "x"}]}]})");
       },
       "tool catalog JSON error: unknown field `title`, expected `name` or `tools` at line 1 column 102"},
      {"a repeated key with equal values",
       [] { return std::string(R"({"agents": [], "agents": [], "tools": [], "groups": []})"); },
       "tool catalog JSON error: duplicate field `agents` at line 1 column 23"},
      {"a second value after the catalog",
       [] { return sample_catalog_json().dump() + "\n{}"; },
       "tool catalog JSON error: trailing characters at line 2 column 1"},
      {"a root that is not an object",
       [] { return std::string("[]"); },
       "tool catalog JSON error: invalid type: sequence, expected struct ToolCatalog at line 1 column 1"},
      {"an agent that is a string",
       [] { return std::string(R"({"agents": ["pi"], "tools": [], "groups": []})"); },
       "tool catalog JSON error: invalid type: string \"pi\", expected struct AgentDefinition at line 1 column 16"},
  };
  for (const ReadingCase& test : cases) {
    EXPECT_EQ(load_error(test.text()), test.expected) << test.description;
  }
}

// One change to the sample and the message it must cause. `message` leaves out the common prefix,
// which the loop adds; `(provider)` is a marker and not a message.
struct RuleCase {
  std::string description;
  std::function<void(ordered_json&)> change;
  std::string message;
};

// Validation reports one fault, so a case with several shows which rule is checked earlier.
// Reordering the checks can break this test even when the rules themselves stay the same.
TEST(ToolCatalogValidation, TheFirstBrokenRuleNamesItsMessage) {
  const std::vector<RuleCase> cases = {
      {"no tools, even with other faults",
       [](ordered_json& c) {
         // Three faults at once: no tools, no groups and a shell agent. Each has a message of its
         // own, and the one about the tools wins.
         c["tools"] = ordered_json::array();
         c["groups"] = ordered_json::array();
         c["agents"][0]["id"] = "shell";
       },
       "catalog must define at least one tool"},
      {"the shell as an agent", [](ordered_json& c) { c["agents"][0]["id"] = "shell"; },
       "catalog agents must not include shell"},
      {"an agent twice", [](ordered_json& c) { c["agents"][1]["id"] = "claude"; },
       "agent 'claude' is defined more than once"},
      {"an agent with a blank description", [](ordered_json& c) { c["agents"][1]["description"] = " \t"; },
       "agent 'pi' must define a name and purpose-focused description"},
      {"an agent whose provider does not fit",
       [](ordered_json& c) {
         c["agents"][1]["provider"] = {{"type", "builtin_installer"}, {"installer", "claude"}};
       },
       "(provider)"},
      {"a tool id in upper case", [](ordered_json& c) { tool(c, 1)["id"] = "Yq"; },
       "tool id 'Yq' must use lower-kebab-case"},
      {"a tool id twice", [](ordered_json& c) { tool(c, 1)["id"] = "ripgrep"; },
       "tool id 'ripgrep' is defined more than once"},
      {"a tool without a name", [](ordered_json& c) { tool(c, 1)["name"] = ""; },
       "tool 'yq' must define a name and purpose-focused description"},
      {"an empty package list and no other source",
       [](ordered_json& c) { tool(c, 1)["dnf_packages"] = ordered_json::array(); },
       "tool 'yq' must define exactly one of dnf_packages, download, or github_release"},
      {"packages and a download", [](ordered_json& c) { tool(c, 2)["dnf_packages"] = {"fd-find"}; },
       "tool 'fd' must define exactly one of dnf_packages, download, or github_release"},
      {"a package that reads as an option", [](ordered_json& c) { tool(c, 1)["dnf_packages"] = {"--nogpgcheck"}; },
       "dnf package for tool 'yq' must be a package name, not an option or shell expression"},
      {"a baseline package",
       [](ordered_json& c) {
         tool(c, 1)["dnf_packages"] = {"yq", "bash"};
       },
       "tool 'yq' claims fixed baseline package 'bash'"},
      {"a baseline name in another case passes on to the next rule",
       [](ordered_json& c) {
         // Baseline names are compared with case, so `Bash` is not taken for `bash`. The second
         // `Bash` then trips the duplicate rule, which also counts a repeat within one tool's own
         // list.
         tool(c, 1)["dnf_packages"] = {"Bash", "Bash"};
       },
       "dnf package 'Bash' is assigned to more than one tool"},
      {"a package of two tools", [](ordered_json& c) { tool(c, 1)["dnf_packages"] = {"ripgrep"}; },
       "dnf package 'ripgrep' is assigned to more than one tool"},
      {"a download without https",
       [](ordered_json& c) { tool(c, 2)["download"]["artifacts"]["x86_64"]["url"] = "http://example.org/fd.tar.gz"; },
       "tool 'fd'.download.artifacts.x86_64.url must be an HTTPS URL without credentials or a fragment"},
      {"a release with a bad repository", [](ordered_json& c) { tool(c, 3)["github_release"]["repository"] = "bat"; },
       "github_release.repository must contain exactly one GitHub owner/repository pair"},
      {"a download and a release installing one command",
       [](ordered_json& c) { tool(c, 3)["github_release"]["install_as"] = "fd"; },
       "downloaded command 'fd' is assigned to more than one tool"},
      {"a package name may equal a command",
       [](ordered_json& c) {
         // `fd` is also the command that the fd download installs, but packages and commands are
         // compared separately. Emptying the groups adds a later fault, and its message proves
         // that the package rules let `fd` pass.
         tool(c, 1)["dnf_packages"] = {"fd"};
         c["groups"] = ordered_json::array();
       },
       count_message},
      {"five groups, before any group is looked at",
       [](ordered_json& c) {
         // The sample has three groups, so two more make five, one above the four allowed. The
         // added groups are also unknown, repeated and empty, yet the count is what gets reported.
         for (int i = 0; i < 2; ++i)
           c["groups"].push_back({{"id", "nonsense"}, {"name", "x"}, {"subcategories", ordered_json::array()}});
       },
       count_message},
      {"an unknown group", [](ordered_json& c) { group(c, 2)["id"] = "marketing"; },
       "unknown profession group 'marketing'"},
      {"a group twice", [](ordered_json& c) { group(c, 2) = group(c, 1); },
       "profession group 'software-development' is defined more than once"},
      {"a group named in lower case", [](ordered_json& c) { group(c, 0)["name"] = "general"; },
       "profession group 'general' must be named 'General'"},
      {"a group without subcategories", [](ordered_json& c) { group(c, 2)["subcategories"] = ordered_json::array(); },
       "profession group 'operations-devops' must define a name and subcategories"},
      {"a subcategory with a blank name", [](ordered_json& c) { group(c, 2)["subcategories"][0]["name"] = "   "; },
       "profession group 'operations-devops' contains an empty subcategory"},
      {"a subcategory without tools",
       [](ordered_json& c) { group(c, 2)["subcategories"][0]["tools"] = ordered_json::array(); },
       "profession group 'operations-devops' contains an empty subcategory"},
      {"a repeated subcategory name", [](ordered_json& c) { group(c, 0)["subcategories"][1]["name"] = "Search"; },
       "subcategory 'Search' is repeated in profession group 'general'"},
      {"names differing by a trailing blank are different, so the next rule speaks",
       [](ordered_json& c) {
         // Names are compared without trimming, so `Search ` does not repeat `Search`. The unknown
         // tool below gives the case a later fault to report.
         group(c, 0)["subcategories"][1]["name"] = "Search ";
         group(c, 0)["subcategories"][1]["tools"] = {"bat", "nope"};
       },
       "subcategory 'Search ' references unknown tool 'nope'"},
      {"a tool twice in one subcategory",
       [](ordered_json& c) {
         group(c, 0)["subcategories"][1]["tools"] = {"bat", "bat"};
       },
       "subcategory 'Viewing' references tool 'bat' more than once"},
      {"three groups with AI Tools miss a required one",
       [](ordered_json& c) {
         // The count is still three and ai-tools is a known id, so those two rules pass. The
         // optional group does not make up for a required one.
         group(c, 2)["id"] = "ai-tools";
         group(c, 2)["name"] = "AI Tools";
       },
       "catalog must define profession group 'operations-devops'"},
      {"the first unassigned tool in byte order",
       [](ordered_json& c) {
         // b-tool is added first, so going by file order would name it. The message names a-tool,
         // which sorts before it.
         c["tools"].push_back({{"id", "b-tool"}, {"name", "B"}, {"description", "b"}, {"default", false}, {"dnf_packages", {"b"}}});
         c["tools"].push_back({{"id", "a-tool"}, {"name", "A"}, {"description", "a"}, {"default", false}, {"dnf_packages", {"a"}}});
       },
       "tool 'a-tool' is not assigned to a profession subcategory"},
  };
  for (const RuleCase& test : cases) {
    ordered_json catalog = sample_catalog_json();
    test.change(catalog);
    std::string message = load_error(catalog.dump());
    // The marker case compares just the start of the message, up to the agent's name, and leaves
    // the wording of the provider fault open.
    if (test.message == "(provider)") {
      EXPECT_EQ(message.rfind("invalid tool catalog: catalog agent 'pi'", 0), 0u) << test.description << ": " << message;
      continue;
    }
    EXPECT_EQ(message, "invalid tool catalog: " + test.message) << test.description;
  }
}

TEST(ToolCatalogValidation, AcceptsTheSampleWithAiToolsAndTwoPlacements) {
  ordered_json catalog = sample_catalog_json();
  // ai-tools is the optional fourth group. bat now sits in it as well as in general, since a tool
  // may appear in several subcategories but not twice in one.
  catalog["groups"].push_back(
      {{"id", "ai-tools"}, {"name", "AI Tools"}, {"subcategories", ordered_json::array({{{"name", "Agents"}, {"tools", {"bat"}}}})}});
  // A catalog may do without agents, while an empty tool list is refused.
  catalog["agents"] = ordered_json::array();
  EXPECT_EQ(load_error(catalog.dump()), "(loaded)");
}

TEST(ToolCatalogValidation, GroupLookupAndCountError) {
  ASSERT_TRUE(find_catalog_group("operations-devops"));
  EXPECT_EQ(find_catalog_group("operations-devops")->display_name, "Operations and DevOps");
  // The lookup goes by id, so the displayed name finds nothing.
  EXPECT_FALSE(find_catalog_group("General"));
  EXPECT_EQ(profession_group_count_error().display(), "invalid tool catalog: " + count_message);
  EXPECT_TRUE(is_baseline_dnf_package("nodejs24-bin"));
  EXPECT_FALSE(is_baseline_dnf_package("Bash"));
}

// The catalog the README points to loads as `kiv tools` loads it, and a first save that keeps
// its defaults changes nothing: its default tools are the packages the image gets without a
// selection, and each agent comes with the provider kiv installs it from anyway.
TEST(ToolCatalogLoading, TheExampleCatalogInTheRepositoryLoadsAndItsDefaultsAreTheImagesOwn) {
  // KIV_SOURCE_DIR is a macro that the build has to supply; the test does not compile without it.
  auto catalog = load_tool_catalog(std::filesystem::path(KIV_SOURCE_DIR) / "examples/tool-catalog.json");
  ASSERT_TRUE(catalog) << catalog.error().display();
  auto built_in = load_default_agent_provider_lock();
  ASSERT_TRUE(built_in) << built_in.error().display();
  // Loading refuses an agent listed twice. With equal sizes and each catalog agent found in the
  // lock below, both lists therefore hold the same agents, whatever their order.
  ASSERT_EQ(catalog->agents.size(), built_in->size());
  for (const AgentDefinition& agent : catalog->agents) {
    auto locked = std::find_if(built_in->begin(), built_in->end(),
                               [&](const LockedAgentProvider& entry) { return entry.agent == agent.id; });
    ASSERT_NE(locked, built_in->end()) << format_agent_kind(agent.id);
    EXPECT_TRUE(locked->provider == agent.provider) << format_agent_kind(agent.id);
    EXPECT_EQ(agent.name, agent_profile(agent.id).title);
  }
  std::set<std::string> default_packages;
  for (const ToolDefinition& tool : catalog->tools) {
    // A default tool with a download or a release adds nothing here, because its package list is
    // empty.
    if (tool.default_selected) default_packages.insert(tool.dnf_packages.begin(), tool.dnf_packages.end());
  }
  const std::vector<std::string> image_packages = default_extra_dnf_packages();
  EXPECT_EQ(default_packages, std::set<std::string>(image_packages.begin(), image_packages.end()));
  // This step comes last because it moves the catalog away, and the checks above still read it.
  auto model = build_configurator_model(std::move(*catalog), ConfiguratorStart{});
  EXPECT_TRUE(model) << model.error().display();
}

}  // namespace
}  // namespace kiv::tools
