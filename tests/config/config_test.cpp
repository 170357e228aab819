/*
 * Feeds short TOML texts to parse_config_text and compares either the fields of the loaded Config
 * or the exact wording of the error. Many tests start from MINIMAL, which ends inside the
 * [sandbox] table, so parse_with can add sandbox keys first and whole new tables after them.
 * Variables and the working directory come from fake_expansion_host, which keeps expanded paths
 * the same on each machine. failure() turns both outcomes into a string, so that one table of
 * cases can hold a TOML text beside the message it must give.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/load.h"
#include "config/lock_files.h"
#include "config/parse.h"
#include "crypto/sha256.h"
#include "support/test_support.h"

namespace kiv {
namespace {

// The text stops inside [sandbox], so whatever is appended is read as more keys of that table
// until a new header begins. Some tests also edit it in place by searching for `key = ` and for
// the quoted image, so keep one `key = "value"` per line.
constexpr std::string_view MINIMAL = R"([sandbox]
image = "img"
containerfile = "/c/Containerfile"
cache_dir = "/c/cache"
gitconfig_path = "/c/gitconfig"
auth_key = "/k/auth"
sign_key = "/k/sign"
)";

// Gives HOME as /home/u and the current directory as /work. A relative browser profile_dir of
// "rel/profile" therefore loads as "/work/rel/profile", whatever directory the test program runs
// in.
ExpansionHost fake_expansion_host() {
  ExpansionHost host;
  host.facts = test_support::fake_host({{"HOME", "/home/u"}});
  host.current_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/work"); };
  return host;
}

/// Parses the minimal configuration with `extra` appended (TOML text).
ConfigResult<Config> parse_with(std::string_view sandbox_extra, std::string_view extra = "") {
  // The order of the pieces matters: once `extra` opens a table such as [clipboard], a key written
  // after it would no longer belong to [sandbox]. The newline between them puts that header on a
  // line of its own.
  std::string text(MINIMAL);
  text += sandbox_extra;
  text += "\n";
  text += extra;
  return parse_config_text(text, "/etc/kiv/config.toml", fake_expansion_host());
}

// A configuration that loads by mistake shows up as "(loaded)" in the comparison, instead of the
// test asking a loaded result for its error.
std::string failure(const ConfigResult<Config>& result) {
  return result ? std::string("(loaded)") : result.error().display();
}

TEST(ExpandConfig, MinimalConfigurationGetsTheDefaults) {
  auto config = parse_with("");
  ASSERT_TRUE(config.has_value()) << failure(config);
  EXPECT_EQ(config->config_path, "/etc/kiv/config.toml");
  // With enabled_agents left out, the five agents are enabled, in the fixed order that other tests
  // rely on.
  EXPECT_EQ(config->enabled_agents, (std::vector<AgentKind>{AgentKind::pi, AgentKind::claude, AgentKind::codex,
                                                            AgentKind::gemini, AgentKind::opencode}));
  // Both lock paths below are unset, so these three downloads and five providers are the built-in
  // ones, not entries read from a lock file.
  EXPECT_EQ(config->tool_downloads.size(), 3u);
  EXPECT_EQ(config->agent_providers.size(), 5u);
  EXPECT_EQ(config->tool_download_lock_path, std::nullopt);
  EXPECT_EQ(config->agent_lock_path, std::nullopt);
  EXPECT_FALSE(config->browser.enabled);
  EXPECT_EQ(config->browser.startup_timeout_ms, 5000u);
  EXPECT_EQ(config->clipboard.mode, ClipboardMode::readwrite);
  EXPECT_EQ(config->pi_spec, "@morvaine-works/pi-coding-agent");
}

TEST(ExpandConfig, StarterConfigurationLoads) {
  // The starter text has to pass the same rules as a user's file, because kiv writes it on first
  // use and then loads it.
  auto config = parse_config_text(starter_config_text(), "/home/u/.config/kiv/config.toml", fake_expansion_host());
  ASSERT_TRUE(config.has_value()) << failure(config);
  EXPECT_EQ(config->cache_dir, "/home/u/.cache/kiv");
  EXPECT_EQ(config->image, "localhost/harrowmere:latest");
}

// Each case compares the complete message, including the index of the bad element. Indexes count
// from zero: in ["opencode", "Claude"] the second entry is refused as enabled_agents[1], since
// agent names must match in case. 'shell' has a message of its own instead of the list of allowed
// names.
TEST(ExpandConfig, EachRuleInItsOrder) {
  struct Case {
    std::string sandbox_extra, extra, message;
  };
  std::vector<Case> cases = {
      {"enabled_agents = [\"opencode\", \"Claude\"]", "",
       "[sandbox].enabled_agents[1] must be one of: pi, claude, codex, gemini, opencode"},
      {"enabled_agents = [\"shell\"]", "",
       "[sandbox].enabled_agents[0] must not be 'shell'; shell is always available"},
      {"enabled_agents = [\"pi\", \"codex\", \"pi\"]", "", "[sandbox].enabled_agents contains duplicate agent 'pi'"},
      {"agent_provider_lock = \"a.json\"\nagent_release_source_lock = \"b.json\"", "",
       "[sandbox] must not define both agent_provider_lock and the legacy agent_release_source_lock"},
      {"bootstrap_files = [\"ok\", \"  \"]", "", "[sandbox].bootstrap_files[1] must be a non-empty string"},
      {"", "[clipboard]\nmode = \" read\"", "[clipboard].mode must be 'off', 'read', or 'readwrite', got ' read'"},
      {"", "[clipboard]\nenabled = false\nmax_bytes = 0", "[clipboard].max_bytes must be greater than zero"},
      {"", "[host_ui]\nrenderer = \"\"", "[host_ui].renderer must be a non-empty string"},
      {"", "[host_ui]\nlog_level = \" \"", "[host_ui].log_level must be a non-empty string"},
      {"", "[browser]\nenabled = true\ncommand = \"\"\nprofile_dir = \"/p\"",
       "[browser].command must be a non-empty string"},
      {"", "[browser]\nenabled = true\ncommand = \"chromium\"\nprofile_dir = \"  \"",
       "[browser].profile_dir must be a non-empty string"},
      {"", "[browser]\nenabled = true\ncommand = \"chromium\"\nprofile_dir = \"/p\"\nwindow_class = \"   \"",
       "[browser].window_class must be a non-empty string"},
      {"", "[update]\npi_spec = \"pkg@1.0\"", "[update].pi_spec must be an unversioned npm package name"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(parse_with(c.sandbox_extra, c.extra)), c.message) << c.sandbox_extra << c.extra;
}

// A relative path would resolve against wherever kiv was started: a doctor run inside a
// repository once rewrote that repository's files.
TEST(ExpandConfig, SandboxPathsMustBeAbsoluteAfterExpansion) {
  ExpansionHost host = fake_expansion_host();
  // REL expands to a relative path and ABS to an absolute one. UNSET, used in a case below, has no
  // entry on purpose, so it stands for an unknown variable.
  host.facts = test_support::fake_host({{"HOME", "/home/u"}, {"REL", "rel"}, {"ABS", "/abs"}});
  // Each of the five path keys is put through the same cases, so a key that skips the rule fails
  // under its own name.
  for (std::string_view key : {"containerfile", "cache_dir", "gitconfig_path", "auth_key", "sign_key"}) {
    struct Case {
      std::string value;
      std::string message;  ///< empty: loads
    };
    const std::string label = fmt::format("[sandbox].{}", key);
    const std::string rule = label + " must be an absolute path after ~ and variable expansion, got ";
    // The "(expanded to ...)" part appears when expansion changed the text: $REL/file becomes
    // rel/file, which is still relative. $UNSET/file and ~user/file stay as written and so are
    // refused without that part. An empty value is refused too, and is shown as ''.
    for (const Case& c : std::vector<Case>{
             {"build/file", rule + "'build/file'"},
             {"./file", rule + "'./file'"},
             {"", rule + "''"},
             {"$REL/file", rule + "'$REL/file' (expanded to 'rel/file')"},
             {"$UNSET/file", rule + "'$UNSET/file'"},
             {"~user/file", rule + "'~user/file'"},
             {"~/file", ""},
             {"$ABS/file", ""},
             {"/file", ""},
         }) {
      std::string text(MINIMAL);
      // The key's whole line is replaced up to its newline, turning cache_dir = "/c/cache" into
      // cache_dir = "./file", for example. Appending a second line instead would define the key
      // twice, which TOML does not allow.
      const std::size_t line = text.find(std::string(key) + " = ");
      text.replace(line, text.find('\n', line) - line, fmt::format("{} = \"{}\"", key, c.value));
      auto config = parse_config_text(text, "/etc/kiv/config.toml", host);
      // Success is mapped to an empty string here because the cases use an empty message for
      // "loads"; the "(loaded)" from failure() would not match it.
      EXPECT_EQ(config ? "" : failure(config), c.message) << key << " = " << c.value;
    }
  }
}

// The lock a `kiv tools` save writes pins only the agents chosen there; an agent enabled by
// hand afterwards is refused with the two ways on.
TEST(ExpandConfig, AnEnabledAgentTheLockDoesNotPinNamesKivToolsAndTheLockKey) {
  test_support::TempDir temp;
  // The file name carries the digest of the very bytes written on the next line, so change both
  // together. The empty list pins no agent, which leaves any enabled agent unpinned.
  const std::string lock_name = "agent-providers." + sha256_hex("[]\n") + ".lock.json";
  test_support::write_text(temp / lock_name, "[]\n");
  struct Case {
    std::string enabled, message;
  };
  // The second case enables opencode before claude, yet claude is the one named: agents are put in
  // their fixed order before they are checked, and claude comes ahead of opencode there.
  const std::vector<Case> cases = {
      {"[\"codex\"]",
       "[sandbox].enabled_agents includes 'codex' but the agent provider lock does not; choose codex in `kiv tools "
       "<catalog.json>`, or remove [sandbox].agent_provider_lock to use the built-in providers"},
      {"[\"opencode\", \"claude\"]",
       "[sandbox].enabled_agents includes 'claude' but the agent provider lock does not; choose claude in `kiv tools "
       "<catalog.json>`, or remove [sandbox].agent_provider_lock to use the built-in providers"},
  };
  for (const Case& c : cases) {
    std::string text(MINIMAL);
    text += "agent_provider_lock = \"" + lock_name + "\"\nenabled_agents = " + c.enabled + "\n";
    // The lock is given by its bare name, which is looked up beside the configuration file. The
    // path passed here must therefore lie in the temporary directory, even though no config.toml
    // is written there.
    auto config = parse_config_text(text, temp / "config.toml", fake_expansion_host());
    EXPECT_EQ(failure(config), c.message);
    // Stops before error() is read from a result that did load.
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(is_unlocked_agent_error(config.error()));
  }
  // An unrelated configuration error must not be taken for this one, or the predicate could not
  // tell the two apart.
  EXPECT_FALSE(is_unlocked_agent_error(ConfigError::invalid("[sandbox].image must be a non-empty string")));
}

// Loading stops at the first broken rule and reports that one alone, so the order of the checks is
// visible to users. Each text below breaks two rules, and moving a check would change which
// message appears.
TEST(ExpandConfig, TheFirstFailingRuleWins) {
  // An invalid image and an invalid clipboard mode: the image is reported.
  std::string text = R"([sandbox]
image = " "
containerfile = "/c"
cache_dir = "/c"
gitconfig_path = "/c"
auth_key = "/k"
sign_key = "/k"
[clipboard]
mode = "loud"
)";
  EXPECT_EQ(failure(parse_config_text(text, "/x/config.toml", fake_expansion_host())),
            "[sandbox].image must be a non-empty string");
  // A lock file that cannot be read comes before enabled_agents.
  EXPECT_EQ(
      failure(parse_with("tool_download_lock = \"/missing/tools.json\"\nenabled_agents = [\"shell\"]")),
      "[sandbox].tool_download_lock could not read '/missing/tools.json': No such file or directory (os error 2)");
}

TEST(ExpandConfig, ValuesKeptAsWritten) {
  auto config = parse_with("enabled_agents = [\"opencode\", \"pi\"]",
                           "[clipboard]\nmode = \"RW\"\n[browser]\nenabled = true\ncommand = \"chromium\"\n"
                           "profile_dir = \"rel/profile\"\n[host_ui]\nrenderer_bin = \"  \"");
  ASSERT_TRUE(config.has_value()) << failure(config);
  // The agents were written as opencode, pi but are stored in the fixed order, pi first.
  EXPECT_EQ(config->enabled_agents, (std::vector<AgentKind>{AgentKind::pi, AgentKind::opencode}));
  // "RW" is accepted as another spelling of readwrite.
  EXPECT_EQ(config->clipboard.mode, ClipboardMode::readwrite);
  EXPECT_EQ(config->browser.window_class, "kiv-browser");
  // Unlike the five sandbox paths, a relative browser profile directory is allowed and is joined
  // to the current directory of the host, /work.
  EXPECT_EQ(config->browser.profile_dir, "/work/rel/profile");
  // A blank renderer_bin counts as not set, whereas a blank renderer or log_level is an error.
  EXPECT_EQ(config->host_ui.renderer_bin, std::nullopt);

  std::string text(MINIMAL);
  // Five is the length of "img" with its two quotes, so the quotes are replaced together with the
  // word. An image made of spaces alone is refused, but spaces around a real name are kept.
  text.replace(text.find("\"img\""), 5, "\" img \"");
  EXPECT_EQ(parse_config_text(text, "/x", fake_expansion_host())->image, " img ");
}

// The text names its entries in the order tool, tool directory, agent mount, mount. The result
// must be /m, /am, /opt/t, /data/t, so the order comes from the kind of entry and not from its
// place in the file. A tool adds its own path as a mount, followed by its directories.
TEST(ExpandConfig, MountsInTheirFixedOrder) {
  auto config = parse_with("", R"([[tool]]
name = "t"
path = "/opt/t"
container_path = "/usr/local/bin/t"
[[tool.directory]]
host = "/data/t"
container = "/t"
mode = "rw"
[[agent_mount]]
host = "/am"
container = "/am"
[[mount]]
host = "/m"
container = "/m"
mode = "ro"
)");
  ASSERT_TRUE(config.has_value()) << failure(config);
  std::vector<std::string> hosts;
  for (const MountSpec& mount : config->mounts) hosts.push_back(mount.host.string());
  EXPECT_EQ(hosts, (std::vector<std::string>{"/m", "/am", "/opt/t", "/data/t"}));
  EXPECT_EQ(config->tools.size(), 1u);
}

// Goes through the kinds of entry that take free text and checks that the error names the exact
// place, down to the array element, as in command[1]. The value itself is left out of the message.
TEST(ExpandConfig, ControlCharactersAreRefusedNamingTheKey) {
  const std::string refused = " must not contain a NUL byte or other control characters";
  struct Case {
    std::string sandbox_extra;
    std::string extra;
    std::string message;
  };
  // The doubled backslashes leave the escapes to the TOML parser, so the characters exist only in
  // the decoded values, and that is where the check has to look. The range goes beyond ASCII 0 to
  // 31: DEL (7f) and U+0085 are refused as well, and the latter takes two bytes in UTF-8, so a
  // test for small byte values would miss it.
  const std::vector<Case> cases = {
      {"", "[[mount]]\nhost = \"/data/a\\u0000b\"\ncontainer = \"/data\"\nmode = \"ro\"\n",
       "[[mount]] #0.host" + refused},
      {"", "[[mount]]\nhost = \"/data\"\ncontainer = \"/data\\u001b[2J\"\nmode = \"ro\"\n",
       "[[mount]] #0.container" + refused},
      {"", "[[agent_mount]]\nhost = \"/h\\n\"\ncontainer = \"/home/dev/.pi\"\n", "[[agent_mount]] #0.host" + refused},
      {"", "[[tool]]\nname = \"t\\u0007\"\npath = \"/bin/t\"\ncontainer_path = \"/usr/local/bin/t\"\n",
       "[[tool]] #0.name" + refused},
      {"", "[[secret]]\nenv = \"TOKEN\\r\"\nfrom_env = \"TOKEN\"\n", "[[secret]] #0.env" + refused},
      {"", "[[secret]]\nenv = \"TOKEN\"\ncommand = [\"/bin/echo\", \"a\\u0000\"]\n",
       "[[secret]] #0.command[1]" + refused},
      {"passthrough_env = [\"A\\u0000B\"]", "", "[sandbox].passthrough_env[0]" + refused},
      {"container_boot_dirs = [\"/x\\u0085\"]", "", "[sandbox].container_boot_dirs[0]" + refused},
      {"", "[browser]\nenabled = true\ncommand = \"chromium\"\nprofile_dir = \"/p\"\ncommand_args = [\"--x\\u007f\"]\n",
       "[browser].command_args[0]" + refused},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(parse_with(c.sandbox_extra, c.extra)), c.message) << c.message;
  // A tab is a character of ordinary text.
  EXPECT_TRUE(parse_with("", "[[mount]]\nhost = \"/data/a\\tb\"\ncontainer = \"/d\\te\"\nmode = \"ro\"\n").has_value());
}

TEST(ExpandConfig, AVariableCannotBringControlCharactersIntoAPath) {
  ExpansionHost host = fake_expansion_host();
  // The TOML text holds just $EVIL/data, which passes as written. The newline appears once the
  // variable is replaced, giving x, a newline and y/data, so the check has to run on the expanded
  // path too.
  host.facts = test_support::fake_host({{"HOME", "/home/u"}, {"EVIL", "x\ny"}});
  std::string text(MINIMAL);
  text += "[[mount]]\nhost = \"$EVIL/data\"\ncontainer = \"/data\"\nmode = \"ro\"\n";
  auto config = parse_config_text(text, "/etc/kiv/config.toml", host);
  EXPECT_EQ(failure(config), "[[mount]] #0.host must not contain a NUL byte or other control characters");
}

TEST(ConfigErrorDisplay, PathsAndValuesAreEscaped) {
  EXPECT_EQ(ConfigError::read("/etc/k\x1b[2Jiv.toml", Error("No such file")).display(),
            "failed to read /etc/k\\u{1b}[2Jiv.toml: No such file");
  auto clipboard = parse_with("", "[clipboard]\nmode = \"on\\u001b]0;x\\u0007\"\n");
  EXPECT_EQ(failure(clipboard), "[clipboard].mode must be 'off', 'read', or 'readwrite', got 'on\\u{1b}]0;x\\u{7}'");
}

}  // namespace
}  // namespace kiv
