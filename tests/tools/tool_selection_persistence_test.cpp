/*
 * Runs real saves in temporary directories and compares every file they leave behind.
 * `save_tool_selection` gets a configuration path, a `ToolSelectionState` and a resolver that
 * yields the pinned downloads; it writes two lock files, a backup of the old configuration and the
 * edited configuration. Lock files are named by the digest of their content, so the tests compute
 * the expected names with the same lock functions. `save_cases` lists the text before and after,
 * and later tests cover failures, the removal of locks nothing names any more, and the small
 * helpers.
 */
#include "tools/tool_selection_persistence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "util/toml_library.h"

#include "crypto/sha256.h"
#include "support/test_support.h"
#include "util/file_io.h"

namespace kiv::tools {
namespace {

using test_support::TempDir;
using test_support::write_text;

// A complete lock entry that differs from another only through its id. This is enough to give each
// id its own lock content, and so its own file name. The checksums have the 64 hex digits of a
// SHA-256.
LockedToolDownload pinned(const std::string& id) {
  LockedToolDownload entry;
  entry.id = id;
  entry.download.version = "1.2.3";
  entry.download.archive = ToolArchiveKind::tar_gz;
  entry.download.member = id;
  entry.download.install_as = id;
  entry.download.artifacts["aarch64"] = {fmt::format("https://example.invalid/{}-arm.tar.gz", id), std::string(64, 'a')};
  entry.download.artifacts["x86_64"] = {fmt::format("https://example.invalid/{}-x86.tar.gz", id), std::string(64, 'b')};
  return entry;
}

// Mind the order of the flags: this helper takes selected, touched, catalog_default, while
// `SelectionTool` lists catalog_default first. All three are bools, so a swap would compile
// silently.
SelectionTool tool(const std::string& id, std::vector<std::string> packages, bool selected, bool touched = false,
                   bool catalog_default = false) {
  return SelectionTool{id, std::move(packages), catalog_default, selected, touched};
}

// Gives each agent the provider the catalog would offer. Any kind not named below, such as pi,
// keeps the first one.
SelectionAgent agent(AgentKind kind, bool selected, bool touched = false) {
  AgentProviderPolicy provider = PnpmProvider{"@example/pi-agent"};
  if (kind == AgentKind::claude) provider = BuiltinInstallerProvider{BuiltinInstaller::claude};
  if (kind == AgentKind::codex) provider = BuiltinInstallerProvider{BuiltinInstaller::codex};
  if (kind == AgentKind::gemini) provider = PnpmProvider{"@example/gemini-cli"};
  return SelectionAgent{kind, provider, selected, touched};
}

// The starting point of most tests: ripgrep, pi and codex are selected, nothing is touched, no
// tool is a catalog default, and no opened values are set.
ToolSelectionState base_state() {
  ToolSelectionState state;
  state.tools = {tool("ripgrep", {"ripgrep"}, true), tool("rust", {"rust", "cargo"}, false),
                 tool("python-dev", {"python3-devel", "uv"}, false)};
  state.agents = {agent(AgentKind::pi, true), agent(AgentKind::claude, false), agent(AgentKind::codex, true)};
  state.baseline_packages = {"bash", "curl", "git-core-baseline"};
  return state;
}

// A resolver that needs no network. It captures its own copy of the entries and returns a copy on
// every call, so it stays valid after the caller's list is gone.
ToolDownloadResolver resolves_to(std::vector<LockedToolDownload> entries) {
  return [entries] { return ToolConfiguratorResult<std::vector<LockedToolDownload>>(entries); };
}

// Changes ASCII letters only. In a hex digest that means a to f; the digits stay as they are.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Gives a marker text for a file that can't be read, so that a comparison fails with a readable
// message instead of dereferencing an empty result.
std::string read(const std::filesystem::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<missing>");
}

// Parses the saved text with `toml::parse`, so a save that matches the expected text but is not
// valid TOML is still noticed.
bool reader_accepts(const std::string& text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

// The name depends on the content alone, so the same entries in the same order always give the
// same file name.
std::string tool_lock_name(const std::vector<LockedToolDownload>& entries) { return tool_download_lock_file(entries).name; }

std::string agent_lock_name(const std::vector<LockedAgentProvider>& entries) {
  return agent_provider_lock_file(entries).name;
}

// The agents `base_state` selects, in its order. The order counts, because it changes the lock's
// content and with it the name.
const std::vector<LockedAgentProvider> PI_AND_CODEX = {
    {AgentKind::pi, PnpmProvider{"@example/pi-agent"}},
    {AgentKind::codex, BuiltinInstallerProvider{BuiltinInstaller::codex}}};

// ---- a table of selections → the exact configuration text --------------------------------

struct SaveCase {
  // One save: the configuration text before it, the choices and downloads given to it, and the
  // exact text and summary expected after it.
  const char* description;
  const char* before;
  ToolSelectionState state;
  std::vector<LockedToolDownload> downloads;
  std::string after;  // "{tool_lock}" and "{agent_lock}" stand for the new lock names
  ToolSelectionSummary summary;
};

std::vector<SaveCase> save_cases() {
  std::vector<SaveCase> cases;
  {
    // The new list starts with the selected ripgrep and then keeps the old order. rust stays
    // because its tool was not touched, my-editor because no tool owns it, and bash goes because
    // the baseline already has it. Only the exact marker `tool-configurator` makes a tool table
    // managed, so the one with capitals stays, and the old agent_release_source_lock key is
    // dropped.
    SaveCase entry{"comments, order and unrelated keys survive; managed tool tables go",
                   "# my kiv configuration\n"
                   "\n"
                   "[sandbox]\n"
                   "image = \"localhost/x:latest\"   # pinned by hand\n"
                   "# packages, kept in sync by kiv tools\n"
                   "extra_dnf_packages = [\n"
                   "  \"rust\", \"my-editor\", \"bash\",\n"
                   "]\n"
                   "agent_release_source_lock = \"old.lock.json\"\n"
                   "\n"
                   "[[tool]]\n"
                   "name = \"legacy\"\n"
                   "kiv_managed_by = \"tool-configurator\"\n"
                   "\n"
                   "[[tool]]\n"
                   "name = \"mine\"\n"
                   "kiv_managed_by = \"Tool-Configurator\"\n"
                   "\n"
                   "[browser]\n"
                   "enabled = true\n",
                   base_state(),
                   {},
                   "# my kiv configuration\n"
                   "\n"
                   "[sandbox]\n"
                   "image = \"localhost/x:latest\"   # pinned by hand\n"
                   "# packages, kept in sync by kiv tools\n"
                   "extra_dnf_packages = [\"ripgrep\", \"rust\", \"my-editor\"]\n"
                   "enabled_agents = [\"pi\", \"codex\"]\n"
                   "tool_download_lock = \"{tool_lock}\"\n"
                   "agent_provider_lock = \"{agent_lock}\"\n"
                   "\n"
                   "[[tool]]\n"
                   "name = \"mine\"\n"
                   "kiv_managed_by = \"Tool-Configurator\"\n"
                   "\n"
                   "[browser]\n"
                   "enabled = true\n",
                   {}};
    entry.summary.selected_tools = 1;
    entry.summary.selected_agents = 2;
    // Only ripgrep counts: rust and my-editor were there before, and dropping the baseline's bash
    // is not counted as a removal.
    entry.summary.image_components_added = 1;  // ripgrep
    entry.summary.agents_added = 2;
    // The `legacy` tool table that was taken out.
    entry.summary.legacy_host_mounts_removed = 1;
    cases.push_back(std::move(entry));
  }
  {
    // rust is touched and left unselected: its package goes; python-dev was never touched.
    ToolSelectionState state = base_state();
    // Being unselected is not enough to remove packages: the user must have touched the tool. That
    // is why rust and cargo go, while uv stays although python-dev is unselected too.
    state.tools[1].touched = true;
    state.opened_agents = {AgentKind::pi, AgentKind::claude};
    SaveCase entry{"a touched tool's packages go, an untouched tool's stay",
                   "[sandbox]\nextra_dnf_packages = [\"rust\", \"cargo\", \"uv\"]\nenabled_agents = [\"pi\", \"claude\"]\n",
                   state,
                   {pinned("fd")},
                   "[sandbox]\nextra_dnf_packages = [\"ripgrep\", \"uv\"]\nenabled_agents = [\"pi\", \"codex\"]\n"
                   "tool_download_lock = \"{tool_lock}\"\nagent_provider_lock = \"{agent_lock}\"\n",
                   {}};
    // The download fd counts as an image component but not as a selected tool, because it is not
    // among the state's tools.
    entry.summary.selected_tools = 1;
    entry.summary.selected_agents = 2;
    entry.summary.image_components_added = 2;    // ripgrep, and the download fd
    entry.summary.image_components_removed = 2;  // rust, cargo
    // Counted against `opened_agents`: pi is in both lists, codex is new and claude is gone.
    entry.summary.agents_added = 1;
    entry.summary.agents_removed = 1;
    cases.push_back(std::move(entry));
  }
  {
    ToolSelectionState state = base_state();
    state.tools[0].selected = false;
    // Without a package list in the file, the packages of the catalog's default tools count as the
    // current list. ripgrep and python-dev are unselected but untouched, so their packages are
    // written, and the summary reports nothing added because they were already counted as present.
    state.tools[0].catalog_default = true;
    state.tools[2].catalog_default = true;
    state.agents[0].selected = false;
    state.agents[2].selected = false;
    SaveCase entry{"no sandbox table: one is added at the end, defaults give the current list",
                   "# only a comment\n[browser]\nenabled = false\n",
                   state,
                   {},
                   "# only a comment\n[browser]\nenabled = false\n\n[sandbox]\n"
                   "extra_dnf_packages = [\"ripgrep\", \"python3-devel\", \"uv\"]\n"
                   "enabled_agents = []\ntool_download_lock = \"{tool_lock}\"\nagent_provider_lock = \"{agent_lock}\"\n",
                   {}};
    cases.push_back(std::move(entry));
  }
  {
    // A string where a list belongs is not read as a package name: rust disappears, although its
    // tool is untouched. The new keys have to go inside the braces, since an inline table can't be
    // extended by a [sandbox] header.
    SaveCase entry{"an inline sandbox table grows inline entries; a string list is replaced",
                   "sandbox = { image = \"x\", extra_dnf_packages = \"rust\" }\n",
                   base_state(),
                   {},
                   "sandbox = { image = \"x\", extra_dnf_packages = [\"ripgrep\"], enabled_agents = [\"pi\", \"codex\"], "
                   "tool_download_lock = \"{tool_lock}\", agent_provider_lock = \"{agent_lock}\" }\n",
                   {}};
    entry.summary.selected_tools = 1;
    entry.summary.selected_agents = 2;
    entry.summary.image_components_added = 1;
    entry.summary.agents_added = 2;
    cases.push_back(std::move(entry));
  }
  {
    // The value 3 can't hold keys, so its line is removed and a new table is added. It goes after
    // [update], because a header in front of `minimum_release_age` would take that key into
    // [sandbox].
    SaveCase entry{"a sandbox that is no table is replaced by one",
                   "sandbox = 3\n[update]\nminimum_release_age = 60\n",
                   base_state(),
                   {},
                   "[update]\nminimum_release_age = 60\n\n[sandbox]\nextra_dnf_packages = [\"ripgrep\"]\n"
                   "enabled_agents = [\"pi\", \"codex\"]\ntool_download_lock = \"{tool_lock}\"\n"
                   "agent_provider_lock = \"{agent_lock}\"\n",
                   {}};
    entry.summary.selected_tools = 1;
    entry.summary.selected_agents = 2;
    entry.summary.image_components_added = 1;
    entry.summary.agents_added = 2;
    cases.push_back(std::move(entry));
  }
  {
    // Added lines must use the line ending the file already has, or the result would mix the two
    // kinds.
    SaveCase entry{"CRLF files keep CRLF", "[sandbox]\r\nimage = \"x\"\r\n", base_state(), {},
                   "[sandbox]\r\nimage = \"x\"\r\nextra_dnf_packages = [\"ripgrep\"]\r\nenabled_agents = [\"pi\", \"codex\"]\r\n"
                   "tool_download_lock = \"{tool_lock}\"\r\nagent_provider_lock = \"{agent_lock}\"\r\n",
                   {}};
    entry.summary.selected_tools = 1;
    entry.summary.selected_agents = 2;
    entry.summary.image_components_added = 1;
    entry.summary.agents_added = 2;
    cases.push_back(std::move(entry));
  }
  return cases;
}

// Builds the agent lock expected from a state, in the order of its agents. This holds only when
// `opened_providers` is empty, as in all the table's cases; otherwise an untouched agent keeps its
// opened provider.
std::vector<LockedAgentProvider> providers_of(const ToolSelectionState& state) {
  std::vector<LockedAgentProvider> providers;
  for (const SelectionAgent& choice : state.agents) {
    if (choice.selected) providers.push_back({choice.agent, choice.provider});
  }
  return providers;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Goes on behind the inserted text, so a replacement that contains `from` is not replaced again.
  // `from` must not be empty: it would be found at every position and the loop would never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ToolSelectionSave, WritesTheSelectionAndKeepsEverythingElse) {
  for (const SaveCase& entry : save_cases()) {
    SCOPED_TRACE(entry.description);
    TempDir dir;
    const auto config = dir / "config.toml";
    // An unusual mode is set on purpose: the checks below show that both the rewritten
    // configuration and its backup keep it.
    write_text(config, entry.before, 0640);
    auto summary = save_tool_selection(config, entry.state, resolves_to(entry.downloads));
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
    const std::string tool_lock = tool_lock_name(entry.downloads);
    const std::string agent_lock = agent_lock_name(providers_of(entry.state));
    // The lock names are digests, so the table holds placeholders that are filled in here.
    const std::string expected =
        replace_all(replace_all(entry.after, "{tool_lock}", tool_lock), "{agent_lock}", agent_lock);
    EXPECT_EQ(read(config), expected);
    EXPECT_TRUE(reader_accepts(read(config)));
    EXPECT_EQ(*summary, entry.summary);
    EXPECT_EQ(test_support::mode_of(config), 0640u);
    // The backup must be the old text byte for byte, not a version parsed and written again.
    EXPECT_EQ(read(dir / "config.toml.bak"), entry.before);
    EXPECT_EQ(test_support::mode_of(dir / "config.toml.bak"), 0640u);
    EXPECT_EQ(read(dir / tool_lock), tool_download_lock_file(entry.downloads).content);
    EXPECT_EQ(read(dir / agent_lock), agent_provider_lock_file(providers_of(entry.state)).content);
  }
}

TEST(ToolSelectionSave, EmptyLocksAreTheEmptyArrayNamedByItsDigest) {
  const LockFile tools = tool_download_lock_file({});
  // An empty lock is still written as a file, and the digest covers the final newline as well.
  EXPECT_EQ(tools.content, "[]\n");
  EXPECT_EQ(tools.name, "tool-downloads." + sha256_hex("[]\n") + ".lock.json");
  const LockFile agents = agent_provider_lock_file({});
  EXPECT_EQ(agents.name, "agent-providers." + sha256_hex("[]\n") + ".lock.json");
  const LockFile one = tool_download_lock_file({pinned("fd")});
  // Pins the layout too, since a different indentation or key order would change the digest and
  // therefore the name of every lock.
  EXPECT_TRUE(one.content.starts_with("[\n  {\n    \"id\": \"fd\",\n"));
  EXPECT_TRUE(one.content.ends_with("\n]\n"));
}

TEST(ToolSelectionSave, AnUntouchedAgentKeepsItsOpenedProvider) {
  TempDir dir;
  const auto config = dir / "config.toml";
  write_text(config, "[sandbox]\n");
  ToolSelectionState state = base_state();
  // pi is untouched, so its opened provider wins over the catalog's. codex is touched below, so
  // its opened provider is replaced by the catalog's installer.
  state.opened_providers = {{AgentKind::pi, PnpmProvider{"@other/pi"}}, {AgentKind::codex, PnpmProvider{"bad"}}};
  state.agents[2].touched = true;
  ASSERT_TRUE(save_tool_selection(config, state, resolves_to({})).has_value());
  const std::vector<LockedAgentProvider> expected = {
      {AgentKind::pi, PnpmProvider{"@other/pi"}}, {AgentKind::codex, BuiltinInstallerProvider{BuiltinInstaller::codex}}};
  // Checking the name is enough to check the providers: another provider in the lock would give
  // another digest.
  EXPECT_TRUE(std::filesystem::exists(dir / agent_lock_name(expected)));
}

// A configuration text and a resolver that together make the save fail, with the message expected.
struct FailureCase {
  const char* description;
  const char* config;
  ToolDownloadResolver resolve;
  const char* message;
};

TEST(ToolSelectionSave, AFailureBeforeTheWritesLeavesEveryFileAsItWas) {
  // The failures come from three steps: parsing the configuration, resolving the downloads and
  // checking them. All must happen before the first write. The column in the first message is that
  // of the newline: "[sandbox" has 8 characters, so it is column 9.
  const FailureCase cases[] = {
      {"the configuration is not TOML", "[sandbox\n", resolves_to({}),
       "config TOML parse error: Error while parsing table header: expected ']', saw '\\n' at line 1, column 9"},
      {"a release cannot be pinned", "[sandbox]\n",
       [] {
         return ToolConfiguratorResult<std::vector<LockedToolDownload>>(std::unexpected(
             ToolConfiguratorError{ToolConfiguratorError::ReleaseResolve{"tool 'fd'", "offline"}}));
       },
       "failed to resolve tool 'fd': offline"},
      {"two entries install the same id", "[sandbox]\n", resolves_to({pinned("fd"), pinned("fd")}),
       "invalid tool catalog: selected tool downloads repeats tool id 'fd'"},
  };
  for (const FailureCase& entry : cases) {
    SCOPED_TRACE(entry.description);
    TempDir dir;
    const auto config = dir / "config.toml";
    write_text(config, entry.config);
    auto summary = save_tool_selection(config, base_state(), entry.resolve);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().display(), entry.message);
    EXPECT_EQ(read(config), entry.config);
    // Counts the files in the directory. The configuration is the only one allowed, so a backup or
    // lock written too early makes the count 2 or more.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u) << "no backup and no lock written";
  }
}

TEST(ToolSelectionSave, AMissingConfigurationIsAnIoError) {
  TempDir dir;
  // A save edits an existing configuration and doesn't create one. The message carries the path
  // and the system's error 2, no such file.
  auto summary = save_tool_selection(dir / "absent.toml", base_state(), resolves_to({}));
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().display(),
            fmt::format("I/O error: {}: No such file or directory (os error 2)", (dir / "absent.toml").string()));
}

// ---- stale locks ------------------------------------------------------------------------

TEST(ToolSelectionSave, SavingTwiceRemovesTheLocksOnlyTheOldBackupNamed) {
  TempDir dir;
  const auto config = dir / "config.toml";
  // The old lock gets its true content and the name made from it, because a file whose content
  // doesn't match its name is not removed.
  const std::string old_tool = tool_download_lock_file({pinned("old")}).name;
  const std::string old_agent = agent_provider_lock_file({}).name;  // equal to nothing written below
  write_text(dir / old_tool, tool_download_lock_file({pinned("old")}).content);
  write_text(config, fmt::format("[sandbox]\ntool_download_lock = \"{}\"\n", old_tool));

  // After the first save the backup holds the original text, which names the old lock, so the lock
  // must stay for the backup to be usable.
  ASSERT_TRUE(save_tool_selection(config, base_state(), resolves_to({})).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / old_tool)) << "the backup still names it";
  // The second save replaces that backup with the first save's result. The old lock is then named
  // by neither file and goes.
  auto second = save_tool_selection(config, base_state(), resolves_to({}));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->warning.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / old_tool)) << "nothing names it any more";
  // Both saves made the same choices, so they share these lock names; cleaning up must not remove
  // a lock the new configuration names.
  EXPECT_TRUE(std::filesystem::exists(dir / tool_lock_name({})));
  EXPECT_TRUE(std::filesystem::exists(dir / agent_lock_name(PI_AND_CODEX)));
  (void)old_agent;
}

TEST(ToolSelectionSave, ALinkedBackupIsTreatedAsAbsentAndReplacedNotFollowed) {
  TempDir dir;
  const auto config = dir / "config.toml";
  const std::string victim_lock = tool_download_lock_file({pinned("victim")}).name;
  write_text(dir / victim_lock, tool_download_lock_file({pinned("victim")}).content);
  // The link points at a file naming a lock: followed, the save would delete that lock and
  // overwrite the link's target.
  const auto target = dir / "elsewhere.toml";
  write_text(target, fmt::format("[sandbox]\ntool_download_lock = \"{}\"\n", victim_lock));
  std::filesystem::create_symlink(target, dir / "config.toml.bak");
  write_text(config, "[sandbox]\n");

  ASSERT_TRUE(save_tool_selection(config, base_state(), resolves_to({})).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / victim_lock));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "config.toml.bak"));
  // The link itself is replaced by a regular file with the previous configuration, and the file it
  // pointed at keeps its text.
  EXPECT_EQ(read(dir / "config.toml.bak"), "[sandbox]\n");
  EXPECT_EQ(read(target), fmt::format("[sandbox]\ntool_download_lock = \"{}\"\n", victim_lock));
}

TEST(ToolSelectionLocks, StaleLockNameFollowsTheBackupAndTheConfiguration) {
  // The arguments are the name in the old backup, the name just written, and the name in the
  // configuration before the save, which becomes the new backup. The first is stale only if it is
  // neither of the others; without a first name there is nothing to remove.
  EXPECT_EQ(stale_lock_name(std::nullopt, "new", std::nullopt), std::nullopt);
  EXPECT_EQ(stale_lock_name("new", "new", std::nullopt), std::nullopt);
  EXPECT_EQ(stale_lock_name("old", "new", "old"), std::nullopt);
  EXPECT_EQ(stale_lock_name("older", "new", "old"), "older");
  EXPECT_EQ(stale_lock_name("older", "new", std::nullopt), "older");
}

TEST(ToolSelectionLocks, RemovesOnlyAContentAddressedRegularFileOfItsKind) {
  TempDir dir;
  const auto config = dir / "config.toml";
  const std::string content = "[]\n";
  const std::string digest = sha256_hex(content);
  struct Case {
    const char* description;
    std::string name;
    std::string file_content;
    bool link;
    bool removed;
  };
  // Each refused case breaks one condition only. "[ ]" is the same JSON value as "[]" but hashes
  // differently, and the link leads to a file whose content does match the name.
  const Case cases[] = {
      {"a matching lock", "tool-downloads." + digest + ".lock.json", content, false, true},
      {"content that does not hash to the name", "tool-downloads." + digest + ".lock.json", "[ ]\n", false, false},
      {"upper-case digits", "tool-downloads." + ascii_upper(digest) + ".lock.json", content, false, false},
      {"another kind", "agent-providers." + digest + ".lock.json", content, false, false},
      {"a link", "tool-downloads." + digest + ".lock.json", content, true, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.description);
    const auto path = dir / entry.name;
    // Several cases share one file name, and a refused file stays in place. It has to go first, or
    // creating the link in the last case would fail.
    std::filesystem::remove(path);
    if (entry.link) {
      write_text(dir / "real", entry.file_content);
      std::filesystem::create_symlink(dir / "real", path);
    } else {
      write_text(path, entry.file_content);
    }
    // Refusing to remove a file is not an error, so every case must succeed; only the check below
    // tells whether the file went.
    ASSERT_TRUE(remove_stale_lock_file(config, entry.name, "tool-downloads").has_value());
    // Looks at the path itself without following a link, so the link case checks that the link is
    // still there.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(path)), entry.removed);
  }
  EXPECT_TRUE(remove_stale_lock_file(config, "../tool-downloads." + digest + ".lock.json", "tool-downloads").has_value());
  EXPECT_TRUE(remove_stale_lock_file(config, "tool-downloads." + std::string(64, 'f') + ".lock.json", "tool-downloads")
                  .has_value())
      << "a missing file is no error";
}

// ---- small pieces -----------------------------------------------------------------------

TEST(ToolSelectionConfig, HasToolSelectionWhenSandboxHoldsEitherKey) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The key's presence decides and not its type: the number 3 counts as a selection. A sandbox
  // that is no table holds no keys and gives false, not an error.
  const Case cases[] = {
      {"[sandbox]\nextra_dnf_packages = []\n", true},
      {"[sandbox]\ntool_download_lock = 3\n", true},
      {"sandbox = { extra_dnf_packages = \"x\" }\n", true},
      {"[sandbox]\nimage = \"x\"\n", false},
      {"sandbox = 1\n", false},
      {"[other]\nextra_dnf_packages = []\n", false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.text);
    TempDir dir;
    write_text(dir / "config.toml", entry.text);
    auto has = config_has_tool_selection(dir / "config.toml");
    ASSERT_TRUE(has.has_value()) << has.error().display();
    EXPECT_EQ(*has, entry.expected);
  }
  TempDir dir;
  // Text that is not TOML is an error and must not be reported as "no selection". The missing
  // value is noticed at the newline after the four characters of "a = ", so at column 5.
  write_text(dir / "config.toml", "a = \n");
  auto broken = config_has_tool_selection(dir / "config.toml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(),
            "config TOML parse error: Error while parsing key-value pair: expected value, saw '\\n' at line 1, column 5");
}

TEST(ToolSelectionConfig, BackupPathReplacesTheExtension) {
  // The last extension is replaced by `.toml.bak`, or that is added when there is none. So x.conf
  // and x.toml in one directory would share a backup.
  EXPECT_EQ(config_backup_path("/h/.config/kiv/config.toml"), "/h/.config/kiv/config.toml.bak");
  EXPECT_EQ(config_backup_path("/h/cfg"), "/h/cfg.toml.bak");
  EXPECT_EQ(config_backup_path("/h/x.conf"), "/h/x.toml.bak");
}

TEST(ToolSelectionConfig, ReadsSandboxStringsOnly) {
  auto document = tomldoc::Document::parse("[sandbox]\na = \"x\"\nb = 1\n");
  ASSERT_TRUE(document.has_value());
  // A value of another type reads the same as a missing key, so callers can't tell the two apart.
  EXPECT_EQ(read_sandbox_string(*document, "a"), "x");
  EXPECT_EQ(read_sandbox_string(*document, "b"), std::nullopt);
  EXPECT_EQ(read_sandbox_string(*document, "c"), std::nullopt);
}

TEST(ToolSelectionConfig, JoinsWarnings) {
  // Starts without a warning: the first text is taken as it is, and each later one is added after
  // "; " so that none is lost.
  std::optional<std::string> warning;
  join_warning(warning, "first");
  EXPECT_EQ(warning, "first");
  join_warning(warning, "second");
  EXPECT_EQ(warning, "first; second");
}

}  // namespace
}  // namespace kiv::tools
