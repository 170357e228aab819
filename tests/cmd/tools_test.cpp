/*
 * Drives the `kiv tools` command from start to finish, mostly by calling `run_tools` with a
 * scripted host and in two tests by running the program itself. The fixture writes a configuration
 * and a catalog, queues key presses for a memory terminal and answers release lookups from a fake.
 * Each test then compares what the command printed, which releases it asked for and which files
 * lie beside the configuration. Faults in the catalog or the configuration must end the command
 * before a terminal opens, while a failed save inside the loop must leave the files as they were.
 */
#include "cmd/tools.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/agent_provider_lock_json.h"
#include "config/load.h"
#include "config/lock_files.h"
#include "sandbox_tools/tool_download_lock_json.h"
#include "support/sample_locks.h"
#include "support/sandbox_toml.h"
#include "support/screen_noting_terminal.h"
#include "support/test_support.h"
#include "support/tool_catalog_fixture.h"
#include "terminal/memory_terminal.h"
#include "tools/tool_selection_persistence.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;

// The comments, the hand-made spacing and the package `htop` are there so that a save which
// reformats or drops anything shows up. `extra_dnf_packages` has to stay the last key: a test
// below cuts the text at that word and expects all before it to survive byte for byte.
const std::string CONFIG_TEXT = "# my settings\n" + test_support::sandbox_toml() +
                                "enabled_agents = [\"claude\"]\n"
                                "# always wanted\n"
                                "extra_dnf_packages = [\"ripgrep\", \"htop\"]  # by hand\n";

/// A configuration and a catalog in a temporary directory, and a host whose terminal is a
/// scripted memory terminal and whose releases come from a fake.
struct ToolsCommandTest : ::testing::Test {
  test_support::TempDir directory;
  // The space in the directory name makes the quotes around the path in the printed commands
  // matter. The catalog lies outside this directory, so `files()` lists only the configuration and
  // what a save puts next to it.
  std::filesystem::path config = directory / "my config" / "config.toml";
  std::filesystem::path catalog = directory / "catalog.json";
  // Read when the terminal is opened, not when `host()` is called, so a test may set them at any
  // point before `run_tools`.
  std::vector<std::string> keys;
  bool terminal_opened = false;
  std::vector<std::string> releases_asked;
  bool releases_fail = false;

  void SetUp() override {
    test_support::write_text(config, CONFIG_TEXT);
    test_support::write_text(catalog, test_support::sample_catalog_json().dump(2));
  }

  // Both callbacks capture the fixture, so what the command does ends up in `terminal_opened` and
  // `releases_asked`, and changes to `keys` or `releases_fail` take effect even after the host was
  // built.
  ToolsCommandHost host() {
    ToolsCommandHost host;
    host.open_terminal = [this]() -> Result<std::unique_ptr<terminal::Terminal>> {
      terminal_opened = true;
      auto screen = std::make_unique<terminal::MemoryTerminal>(terminal::Size{100, 30});
      // The whole script is queued before the command sees the terminal, so it has to end with
      // keys that leave the loop.
      for (const std::string& key : keys) screen->push_input(key);
      return std::unique_ptr<terminal::Terminal>(std::move(screen));
    };
    host.releases = [this](const GitHubReleaseSource& source,
                           std::uint32_t) -> std::expected<ToolDownloadSource, GitHubReleaseError> {
      // Noted before the failure switch is looked at, so a lookup that fails still counts as
      // asked.
      releases_asked.push_back(source.repository);
      if (releases_fail) {
        return std::unexpected(GitHubReleaseError{GitHubReleaseError::Fetch{source.repository, "network is unreachable"}});
      }
      // The fixed version 9.9.9 differs from the 1.0.0 expected for `fd` below, so a lock entry
      // shows by its version whether it came from a lookup.
      return test_support::download_source(source.install_as, "9.9.9");
    };
    return host;
  }

  // The names beside the configuration, sorted because a directory iterator gives no particular
  // order and the tests compare whole lists.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(config.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ToolsCommandTest, ACatalogThatBreaksARuleIsRefusedBeforeTheTerminal) {
  nlohmann::ordered_json broken = test_support::sample_catalog_json();
  // Index 1 is the tool `yq`, which the expected message names together with the offending
  // package.
  broken["tools"][1]["dnf_packages"] = {"bash"};
  test_support::write_text(catalog, broken.dump());
  auto ran = run_tools(config, catalog, host());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "invalid tool catalog: tool 'yq' claims fixed baseline package 'bash'");
  EXPECT_FALSE(terminal_opened);
}

TEST_F(ToolsCommandTest, CatalogTextInAnErrorIsShownEscaped) {
  nlohmann::ordered_json broken = test_support::sample_catalog_json();
  broken["tools"][1]["id"] = "yq\x1b]0;owned\x07";
  test_support::write_text(catalog, broken.dump());
  auto ran = run_tools(config, catalog, host());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "invalid tool catalog: tool id 'yq\\u{1b}]0;owned\\u{7}' must use lower-kebab-case");
}

TEST_F(ToolsCommandTest, AMissingConfigurationIsAConfigError) {
  // The catalog is the valid one from `SetUp`, so the error can only come from the configuration
  // path.
  auto ran = run_tools(directory / "absent.toml", catalog, host());
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().display(), ::testing::StartsWith("config error: "));
  EXPECT_THAT(ran.error().display(), HasSubstr("absent.toml"));
  EXPECT_FALSE(terminal_opened);
}

TEST_F(ToolsCommandTest, QuittingPrintsNothingAndWritesNothing) {
  // q over the choice asks first; n quits without saving.
  keys = {"j", " ", "q", "n"};
  // An ASSERT inside a lambda leaves only the lambda, so the checks below run even when the
  // command fails.
  std::string out = test_support::capture_stdout([&] { ASSERT_TRUE(run_tools(config, catalog, host())); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(terminal_opened);
  EXPECT_EQ(test_support::read_text(config), CONFIG_TEXT);
  // The exact list also rules out a backup or a lock file left by a selection that was made but
  // not saved.
  EXPECT_EQ(files(), (std::vector<std::string>{"config.toml"}));
}

TEST_F(ToolsCommandTest, ASavePinsTheSelectedReleaseAndKeepsTheLayout) {
  // ripgrep is configured, so it starts selected; bat (a release) and fd start deselected.
  // Down to fd, select it; down to bat, select it; save.
  keys = {"j", " ", "j", " ", "s"};
  std::string out = test_support::capture_stdout([&] { ASSERT_TRUE(run_tools(config, catalog, host())); });
  std::string path = config.string();
  // The three tools are ripgrep, fd and bat, of which fd and bat are the two added. The
  // hand-written package `htop` is kept in the file but not counted as a tool.
  EXPECT_EQ(out, "Configured 3 tools and 1 agent CLIs in " + path +
                     " (2 image components added, 0 removed; 0 agents added, 0 removed; 0 legacy host mounts "
                     "removed).\n"
                     "Run `kiv update-image --config '" + path + "'` to apply the tool changes.\n"
                     "Run `kiv update-agents --config '" + path + "'` to reconcile the selected agent CLIs.\n");
  // fd is newly selected too, yet it causes no lookup: its lock entry below has version 1.0.0, not
  // the fake's 9.9.9.
  EXPECT_EQ(releases_asked, (std::vector<std::string>{"example/bat"}));

  std::string saved = test_support::read_text(config);
  // Everything ahead of the edited key, comments included, must come back unchanged.
  EXPECT_THAT(saved, ::testing::StartsWith(CONFIG_TEXT.substr(0, CONFIG_TEXT.find("extra_dnf_packages"))));
  EXPECT_THAT(saved, HasSubstr("\"ripgrep\", \"htop\""));
  // The backup holds the text from before the save.
  EXPECT_EQ(test_support::read_text(config.parent_path() / "config.toml.bak"), CONFIG_TEXT);

  std::string lock_name;
  // The lock is found by its prefix because the test does not know its full name beforehand.
  for (const std::string& name : files()) {
    if (name.starts_with("tool-downloads.")) lock_name = name;
  }
  ASSERT_FALSE(lock_name.empty());
  // The configuration names the lock by its bare file name, which works because both lie in the
  // same directory.
  EXPECT_THAT(saved, HasSubstr("tool_download_lock = \"" + lock_name + "\""));
  auto lock = read_tool_download_lock(test_support::read_text(config.parent_path() / lock_name));
  ASSERT_TRUE(lock) << lock.error().display();
  // The selected tools in catalog order, then the entries the configuration had that the
  // catalog does not know (here the built-in lock, in effect while none was named).
  std::vector<LockedToolDownload> expected = {test_support::locked_download("fd", "fd", "1.0.0"),
                                              test_support::locked_download("bat", "bat", "9.9.9")};
  const std::vector<LockedToolDownload> built_in = test_support::built_in_tool_downloads();
  expected.insert(expected.end(), built_in.begin(), built_in.end());
  // Vectors compare element by element, so this checks the order as well as the pinned contents.
  EXPECT_EQ(*lock, expected);
}

TEST_F(ToolsCommandTest, WithoutASelectionTheLoadedLockIsCarriedOverUnlessItsToolIsTurnedOff) {
  // No extra_dnf_packages and no tool_download_lock: the built-in lock (br, bv, dcg) is in
  // effect. bat is a default release tool; where the catalog lists dcg, it starts selected.
  const std::string text = "# mine\n" + test_support::sandbox_toml() + "enabled_agents = [\"claude\"]\n";
  nlohmann::ordered_json with_dcg = test_support::sample_catalog_json();
  // `default` is false on purpose: when dcg starts selected, that can only be due to its entry in
  // the lock in effect, not to a recommendation in the catalog.
  with_dcg["tools"].push_back({{"id", "dcg"},
                               {"name", "dcg"},
                               {"description", "Command guard"},
                               {"default", false},
                               {"github_release", test_support::release_source_json("dcg")}});
  with_dcg["groups"][0]["subcategories"][1]["tools"].push_back("dcg");
  struct Case {
    const char* name;
    nlohmann::ordered_json catalog;
    std::vector<std::string> keys;
    std::vector<std::string> lock_ids;  // in the new lock's order: catalog tools first
    // The part of the summary between the opening bracket and the first semicolon.
    const char* counts;
  };
  // bat is the one component added in all three cases. Entries the catalog does not list are
  // carried over without being counted, so a removal is counted only where dcg is listed and
  // turned off.
  for (const Case& c : {
           Case{"a catalog without them", test_support::sample_catalog_json(), {"s"}, {"bat", "br", "bv", "dcg"},
                "1 image components added, 0 removed"},
           Case{"dcg listed and left on", with_dcg, {"s"}, {"bat", "dcg", "br", "bv"},
                "1 image components added, 0 removed"},
           // Down past fd and bat to dcg, turn it off, save.
           Case{"dcg listed and turned off", with_dcg, {"j", "j", "j", " ", "s"}, {"bat", "br", "bv"},
                "1 image components added, 1 removed"},
       }) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's configuration, backup and lock; otherwise the search by prefix
    // below could pick up an old lock.
    for (const auto& entry : std::filesystem::directory_iterator(config.parent_path())) {
      std::filesystem::remove(entry.path());
    }
    test_support::write_text(config, text);
    test_support::write_text(catalog, c.catalog.dump(2));
    keys = c.keys;
    // The fixture lives through all three cases, so without this the lookups would add up.
    releases_asked.clear();
    std::string out = test_support::capture_stdout([&] { ASSERT_TRUE(run_tools(config, catalog, host())); });
    // The bracket and the semicolon pin both ends of the text, so that a count such as 11 cannot
    // pass for 1.
    EXPECT_THAT(out, HasSubstr("(" + std::string(c.counts) + "; "));
    // Only bat is looked up: a carried entry is kept as it was pinned.
    EXPECT_EQ(releases_asked, (std::vector<std::string>{"example/bat"}));

    std::string lock_name;
    for (const std::string& name : files()) {
      if (name.starts_with("tool-downloads.")) lock_name = name;
    }
    ASSERT_FALSE(lock_name.empty());
    auto lock = read_tool_download_lock(test_support::read_text(config.parent_path() / lock_name));
    ASSERT_TRUE(lock) << lock.error().display();
    std::vector<std::string> ids;
    // The ids are compared by themselves first, so a wrong order or a lost tool is readable before
    // the full entries are compared.
    for (const LockedToolDownload& entry : *lock) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.lock_ids);
    std::vector<LockedToolDownload> expected;
    const std::vector<LockedToolDownload> built_in = test_support::built_in_tool_downloads();
    for (const std::string& id : c.lock_ids) {
      auto carried = std::find_if(built_in.begin(), built_in.end(), [&](const auto& entry) { return entry.id == id; });
      // For the ids bat, dcg, br, bv this expects a 9.9.9 entry for bat and exact copies of the
      // built-in entries for the other three. dcg must keep its old pin even though the catalog
      // now offers a release for it.
      expected.push_back(carried != built_in.end() ? *carried : test_support::locked_download(id, id, "9.9.9"));
    }
    EXPECT_EQ(*lock, expected);
  }
}

TEST_F(ToolsCommandTest, AFailedPinLeavesTheConfigurationAndLocksUnchanged) {
  releases_fail = true;
  // Down twice to bat, select it, try to save. The failed lookup keeps the loop running, so `q`
  // and `n` are still needed to leave, and the command itself then ends in success.
  keys = {"j", "j", " ", "s", "q", "n"};
  std::string out = test_support::capture_stdout([&] { ASSERT_TRUE(run_tools(config, catalog, host())); });
  EXPECT_EQ(out, "");
  // Shows that the save got as far as the lookup, so the unchanged files below are not the result
  // of a save that never began.
  EXPECT_EQ(releases_asked, (std::vector<std::string>{"example/bat"}));
  EXPECT_EQ(test_support::read_text(config), CONFIG_TEXT);
  EXPECT_EQ(files(), (std::vector<std::string>{"config.toml"}));
}

// Restoring the recommended tools leaves the enabled agents as they were: a save after `d`
// writes the one agent the configuration enabled, not every agent the catalog offers.
TEST_F(ToolsCommandTest, RestoringTheDefaultsKeepsTheEnabledAgents) {
  // Every agent there is, as the example catalog offers them.
  nlohmann::ordered_json five = test_support::sample_catalog_json();
  // Only the agents come from the example catalog; tools and groups stay those of the sample.
  five["agents"] = nlohmann::ordered_json::parse(
      test_support::read_text(std::string(KIV_SOURCE_DIR) + "/examples/tool-catalog.json"))["agents"];
  // If the example ever offered a single agent, keeping one and enabling all would look the same,
  // so the count is pinned down first.
  ASSERT_EQ(five["agents"].size(), 5u);
  test_support::write_text(catalog, five.dump(2));
  test_support::write_text(config, test_support::sandbox_toml() + "enabled_agents = [\"gemini\"]\n");
  keys = {"d", "s"};
  std::string out = test_support::capture_stdout([&] {
    auto ran = run_tools(config, catalog, host());
    ASSERT_TRUE(ran) << ran.error().display();
  });
  EXPECT_THAT(out, HasSubstr(" and 1 agent CLIs in "));
  EXPECT_THAT(out, HasSubstr("0 agents added, 0 removed"));
  EXPECT_THAT(test_support::read_text(config), HasSubstr("enabled_agents = [\"gemini\"]\n"));
  // Loading proves more than the text does: an enabled agent that the provider lock lacks makes a
  // configuration fail to load, so gemini must have been pinned as well.
  auto saved = load_config(config, never_ask_trust_prompt());
  ASSERT_TRUE(saved.config) << saved.config.error();
  EXPECT_EQ(saved.config->enabled_agents, std::vector<AgentKind>{AgentKind::gemini});
}

/// The built-in lock's entry for `agent`.
LockedAgentProvider built_in_provider(AgentKind agent) {
  for (const LockedAgentProvider& entry : test_support::built_in_agent_providers()) {
    if (entry.agent == agent) return entry;
  }
  // An exception fails the calling test at once instead of handing it an entry that belongs to no
  // agent.
  throw std::runtime_error("no built-in provider");
}

// A configuration whose one fault is an enabled agent its provider lock lacks (the lock a
// save wrote before the agent was added by hand): `kiv tools` opens over it, shows the agent
// chosen and not pinned yet, and `s` writes a lock that holds it, so the configuration loads
// again as the doctor loads it.
TEST_F(ToolsCommandTest, AnEnabledAgentTheLockLacksOpensChosenAndASavePinsIt) {
  const tools::LockFile claude_only = tools::agent_provider_lock_file({built_in_provider(AgentKind::claude)});
  // Written beside the configuration, because the configuration refers to the lock by name alone.
  test_support::write_text(config.parent_path() / claude_only.name, claude_only.content);
  const std::string text = test_support::sandbox_toml() +
                           "enabled_agents = [\"claude\", \"pi\"]\nagent_provider_lock = \"" + claude_only.name +
                           "\"\n";
  test_support::write_text(config, text);
  // Establishes the starting point: the ordinary load refuses this file, and for pi alone.
  auto before = load_config(config, never_ask_trust_prompt());
  ASSERT_FALSE(before.config);
  EXPECT_EQ(before.config.error(), unlocked_agent_message(AgentKind::pi));

  std::vector<std::string> screens;
  // A copy of the fixture's host that keeps the fake releases but opens a terminal which notes its
  // frames in `screens`. That vector is declared first because the terminal refers to it for the
  // whole run.
  ToolsCommandHost with_screens = host();
  with_screens.open_terminal = [&]() -> Result<std::unique_ptr<terminal::Terminal>> {
    auto screen = std::make_unique<test_support::ScreenNotingTerminal>(terminal::Size{160, 30}, screens);
    // `a` opens the agent panel and `s` saves from there, so the last noted frame still shows the
    // agents.
    for (const char* key : {"a", "s"}) screen->push_input(key);
    return std::unique_ptr<terminal::Terminal>(std::move(screen));
  };
  std::string out = test_support::capture_stdout([&] {
    auto ran = run_tools(config, catalog, with_screens);
    ASSERT_TRUE(ran) << ran.error().display();
  });
  // The first frame, before any key, and the one with the agent panel open.
  ASSERT_GE(screens.size(), 2u);
  EXPECT_THAT(screens.front(),
              HasSubstr("Not pinned yet: Pi (enabled, but the agent provider lock lacks it); `s` pins it."));
  EXPECT_THAT(screens.front(), HasSubstr("Agents: 2/2"));
  EXPECT_THAT(screens.back(), HasSubstr("[x]  Pi               not pinned yet (a save pins it)  Minimal coding agent"));
  EXPECT_THAT(screens.back(), HasSubstr("[x]  Claude Code      Anthropic-style coding agent"));
  EXPECT_THAT(out, HasSubstr(" and 2 agent CLIs in "));
  // pi was already enabled in the text, so pinning it does not count as adding an agent.
  EXPECT_THAT(out, HasSubstr("0 agents added, 0 removed"));

  auto after = load_config(config, never_ask_trust_prompt());
  ASSERT_TRUE(after.config) << after.config.error();
  // The order is pi before claude although the text above lists claude first; the lock below has
  // the same order.
  EXPECT_EQ(after.config->enabled_agents, (std::vector<AgentKind>{AgentKind::pi, AgentKind::claude}));
  ASSERT_TRUE(after.config->agent_lock_path);
  // The save must point the configuration at a differently named lock, not at the one that holds
  // claude alone.
  EXPECT_NE(after.config->agent_lock_path->filename(), claude_only.name);
  auto lock = read_agent_provider_lock(test_support::read_text(*after.config->agent_lock_path));
  ASSERT_TRUE(lock) << lock.error().display();
  std::vector<AgentKind> pinned;
  for (const LockedAgentProvider& entry : *lock) pinned.push_back(entry.agent);
  EXPECT_EQ(pinned, (std::vector<AgentKind>{AgentKind::pi, AgentKind::claude}));
  // The agent that was pinned keeps its entry as it was.
  EXPECT_EQ(lock->back(), built_in_provider(AgentKind::claude));
}

// Every other fault still stops the command before the terminal, with the message a run
// gives, also when an enabled agent the lock lacks comes with it.
TEST_F(ToolsCommandTest, EveryOtherConfigurationFaultStillStopsItWithItsMessage) {
  const tools::LockFile claude_only = tools::agent_provider_lock_file({built_in_provider(AgentKind::claude)});
  test_support::write_text(config.parent_path() / claude_only.name, claude_only.content);
  const std::string lock_line = "agent_provider_lock = \"" + claude_only.name + "\"\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // The first case combines two faults, the blank image and pi absent from the lock, and the image
  // must win. In the second, claude is locked and only `robot` is at fault. The third names a lock
  // file that is never written.
  const std::vector<Case> cases = {
      {"a blank image beside an unlocked agent",
       test_support::sandbox_toml({.image = " "}) + "enabled_agents = [\"pi\"]\n" + lock_line},
      {"an unknown agent", test_support::sandbox_toml() + "enabled_agents = [\"claude\", \"robot\"]\n" + lock_line},
      {"a lock that is not there", test_support::sandbox_toml() +
                                       "enabled_agents = [\"pi\"]\nagent_provider_lock = \"agent-providers." +
                                       std::string(64, 'a') + ".lock.json\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(config, c.text);
    // This check lets a configuration pass whose one fault is an unlocked agent. It must refuse
    // these three, and with an error that is not of that kind.
    auto refused = validate_config_file_allowing_unlocked_agents(config);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(is_unlocked_agent_error(refused.error()));
    // Reset for each case, since the fixture is shared and one opened terminal would otherwise
    // show in every later case.
    terminal_opened = false;
    auto ran = run_tools(config, catalog, host());
    ASSERT_FALSE(ran);
    // The expected text is built from the validator's own error, so the test holds the command to
    // passing that message on, whatever its wording.
    EXPECT_EQ(ran.error().display(), "config error: " + refused.error().display());
    EXPECT_FALSE(terminal_opened);
    EXPECT_EQ(test_support::read_text(config), c.text);
  }
}

TEST(ToolsCommandBinary, AnInvalidCatalogEndsWithTheRuleBeforeTheTerminal) {
  test_support::TempDir home;
  // Together with `XDG_CONFIG_HOME` below, this is where the program looks for its configuration
  // when no path is given.
  test_support::write_text(home / ".config/kiv/config.toml", CONFIG_TEXT);
  nlohmann::ordered_json broken = test_support::sample_catalog_json();
  broken["groups"][0]["name"] = "general";
  test_support::write_text(home / "catalog.json", broken.dump());
  std::vector<std::string> environment = test_support::user_environment(home.path());
  environment.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  auto ran = test_support::run_kiv({"tools", (home / "catalog.json").string()}, environment);
  EXPECT_EQ(ran.status.code, 1);
  // The program puts `tools error: ` before the message, writes it to standard error and exits
  // with 1, leaving standard output empty.
  EXPECT_EQ(ran.stderr_text, "tools error: invalid tool catalog: profession group 'general' must be named 'General'\n");
  EXPECT_EQ(ran.stdout_text, "");
}

TEST(ToolsCommandBinary, WithoutATerminalItEndsBeforeTheLoopAndChangesNothing) {
  test_support::TempDir home;
  test_support::write_text(home / ".config/kiv/config.toml", CONFIG_TEXT);
  test_support::write_text(home / "catalog.json", test_support::sample_catalog_json().dump());
  std::vector<std::string> environment = test_support::user_environment(home.path());
  environment.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  auto ran = test_support::run_kiv({"tools", (home / "catalog.json").string()}, environment);
  EXPECT_EQ(ran.status.code, 1);
  // Only the start is compared; what follows it is left open.
  EXPECT_THAT(ran.stderr_text, ::testing::StartsWith("tools error: failed to initialize terminal"));
  EXPECT_EQ(ran.stdout_text, "");
  EXPECT_EQ(test_support::read_text(home / ".config/kiv/config.toml"), CONFIG_TEXT);
}

}  // namespace
}  // namespace kiv
