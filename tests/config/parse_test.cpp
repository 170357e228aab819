#include "config/parse.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

constexpr std::string_view kSandbox =
    "[sandbox]\nimage = \"i\"\ncontainerfile = \"c\"\ncache_dir = \"d\"\ngitconfig_path = \"g\"\n"
    "auth_key = \"a\"\nsign_key = \"s\"\n";

std::string with_sandbox(std::string_view rest) { return std::string(kSandbox) + std::string(rest); }

/// Top-level keys must come before the first table header.
std::string top_level(std::string_view keys) { return std::string(keys) + std::string(kSandbox); }

/// The reader error's display for `text`, or "ok" when it reads.
std::string reader_outcome(const std::string& text) {
  auto raw = parse_raw_config(text, "c.toml");
  if (raw) return "ok";
  const auto* parse = std::get_if<ConfigError::Parse>(&raw.error().detail());
  if (parse == nullptr) return "not a parse error: " + raw.error().display();
  return parse->message;
}

RawConfig read_ok(const std::string& text) {
  auto raw = parse_raw_config(text, "c.toml");
  EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().display());
  return raw ? *raw : RawConfig{};
}

struct ErrorCase {
  std::string toml;
  std::string expected;
};

TEST(ConfigParseErrors, EveryReadingRuleHasItsText) {
  const std::vector<ErrorCase> cases = {
      // Top level and [sandbox].
      {"", "missing field `sandbox`\n"},
      {"sandbox2 = 1\nfoo = \"x\"\n", "missing field `sandbox`\n"},
      {"[sandbox]\n", "missing field `image`\nin `sandbox`\n"},
      {"[sandbox]\nImage = \"x\"\n", "missing field `image`\nin `sandbox`\n"},
      {"[sandbox]\nimage = \"x\"\ncontainerfile = \"c\"\n", "missing field `cache_dir`\nin `sandbox`\n"},
      {"[sandbox]\nimage = 5\n", "invalid type: integer `5`, expected a string\nin `sandbox.image`\n"},
      {with_sandbox("enabled_agents = \"pi\"\n"),
       "invalid type: string \"pi\", expected a sequence\nin `sandbox.enabled_agents`\n"},
      {with_sandbox("passthrough_env = [\"A\", 1]\n"),
       "invalid type: integer `1`, expected a string\nin `sandbox.passthrough_env`\n"},
      {"sandbox = \"x\"\n", "invalid type: string \"x\", expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = true\n", "invalid type: boolean `true`, expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = 1.0\n", "invalid type: floating point `1.0`, expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = -7\n", "invalid type: integer `-7`, expected struct RawSandbox\nin `sandbox`\n"},
      {"[[sandbox]]\nimage = \"x\"\n", "invalid type: map, expected a string\nin `sandbox`\n"},
      {"sandbox = [\"x\"]\n", "invalid length 1, expected struct RawSandbox with 14 elements\nin `sandbox`\n"},
      {"sandbox = []\n", "invalid length 0, expected struct RawSandbox with 14 elements\nin `sandbox`\n"},
      {"sandbox = [\"i\",\"c\",\"d\",\"g\",\"a\",\"s\",[],[],[],[],[],\"\",\"\",\"\",\"extra\"]\n",
       "invalid length 15, expected fewer elements in array\nin `sandbox`\n"},
      {"sandbox = [\"i\",\"c\",\"d\",\"g\",\"a\",5]\n", "invalid type: integer `5`, expected a string\nin `sandbox`\n"},
      {"[sandbox]\ncache_dir = 1\n", "invalid type: integer `1`, expected a string\nin `sandbox.cache_dir`\n"},
      {"[browser]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean\nin `browser.enabled`\n"},
      // Mount entries.
      {with_sandbox("[mount]\nhost = \"h\"\n"), "invalid type: map, expected a sequence\nin `mount`\n"},
      {top_level("mount = [\"x\"]\n"), "invalid type: string \"x\", expected struct RawMount\nin `mount`\n"},
      {with_sandbox("[[mount]]\nhost=\"h\"\ncontainer=\"c\"\nmode=\"ro\"\n[[mount]]\nhost=\"h\"\ncontainer=\"c\"\n"
                    "mode=\"ro\"\n[[mount]]\nhost=\"h\"\ncontainer=\"c\"\nmode=1\n"),
       "invalid type: integer `1`, expected a string\nin `mount.mode`\n"},
      {with_sandbox("[[mount]]\nhost=\"h\"\ncontainer=\"c\"\n"), "missing field `mode`\nin `mount`\n"},
      {with_sandbox("[[mount]]\nmode=\"ro\"\n"), "missing field `host`\nin `mount`\n"},
      {with_sandbox("[[mount]]\nHost=\"h\"\ncontainer=\"c\"\nmode=\"ro\"\n"), "missing field `host`\nin `mount`\n"},
      {with_sandbox("[[mount]]\ncontainer=\"c\"\nmode=\"ro\"\nwhen=1\n"),
       "invalid type: integer `1`, expected a string\nin `mount.when`\n"},
      {with_sandbox("[[mount]]\nhost=\"h\"\ncontainer=\"c\"\nmode=\"ro\"\noptional=\"yes\"\n"),
       "invalid type: string \"yes\", expected a boolean\nin `mount.optional`\n"},
      {with_sandbox("[[mount]]\nhost=\"h\"\ncontainer=\"c\"\nmode=\"ro\"\ncreate=1\n"),
       "invalid type: integer `1`, expected a boolean\nin `mount.create`\n"},
      {top_level("mount = [[\"h\", \"c\"]]\n"),
       "invalid length 2, expected struct RawMount with 8 elements\nin `mount`\n"},
      {top_level("mount = [[\"h\",\"c\",\"ro\",\"dir\",false,false,\"always\",\"config\",9]]\n"),
       "invalid length 9, expected fewer elements in array\nin `mount`\n"},
      {top_level("agent_mount = [[\"h\"]]\n"),
       "invalid length 1, expected struct RawAgentMount with 3 elements\nin `agent_mount`\n"},
      {top_level("agent_mount = [[\"h\",\"c\",\"dir\",\"x\"]]\n"),
       "invalid length 4, expected fewer elements in array\nin `agent_mount`\n"},
      {top_level("agent_mount = [1]\n"),
       "invalid type: integer `1`, expected struct RawAgentMount\nin `agent_mount`\n"},
      // Tool and secret entries.
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\n"), "missing field `container_path`\nin `tool`\n"},
      {top_level("tool = [[\"n\", \"p\"]]\n"),
       "invalid length 2, expected struct RawTool with 8 elements\nin `tool`\n"},
      {top_level("tool = [\"n\"]\n"), "invalid type: string \"n\", expected struct RawTool\nin `tool`\n"},
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\noptional=\"x\"\n"),
       "invalid type: string \"x\", expected a boolean\nin `tool.optional`\n"},
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\n[[tool.directory]]\nhost=\"h\"\n"
                    "container=\"c\"\n"),
       "missing field `mode`\nin `tool.directory`\n"},
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\n[[tool.directory]]\nhost=\"h\"\n"
                    "container=\"c\"\nmode=2\n"),
       "invalid type: integer `2`, expected a string\nin `tool.directory.mode`\n"},
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\nsecret=[{from_env=\"X\"}]\n"),
       "missing field `env`\nin `tool.secret`\n"},
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\nsecret={env=\"X\"}\n"),
       "invalid type: map, expected a sequence\nin `tool.secret`\n"},
      {with_sandbox("[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\ndirectory=\"d\"\n"),
       "invalid type: string \"d\", expected a sequence\nin `tool.directory`\n"},
      {with_sandbox("[[secret]]\nfrom_env=\"X\"\ncommand=[\"/bin/x\"]\n"), "missing field `env`\nin `secret`\n"},
      {with_sandbox("[[secret]]\nenv=\"X\"\ncommand=\"/bin/x\"\n"),
       "invalid type: string \"/bin/x\", expected a sequence\nin `secret.command`\n"},
      {with_sandbox("[[secret]]\nenv=\"X\"\ncommand=[\"/bin/x\", 3]\n"),
       "invalid type: integer `3`, expected a string\nin `secret.command`\n"},
      {with_sandbox("[[secret]]\nenv=\"X\"\nsecret_store={service=\"s\", account=7}\n"),
       "invalid type: integer `7`, expected a string\nin `secret.secret_store.account`\n"},
      {with_sandbox("[[secret]]\nenv=\"X\"\nattributes=[\"a\"]\n"),
       "invalid type: sequence, expected a map\nin `secret.attributes`\n"},
      {top_level("secret = [[\"X\", \"A\", {}, [], \"env\", \"V\"]]\n"),
       "invalid length 6, expected struct RawSecret with 7 elements\nin `secret`\n"},
      {top_level("secret = [[\"X\", \"A\", {}, [], \"env\", \"V\", {}, 8]]\n"),
       "invalid length 8, expected fewer elements in array\nin `secret`\n"},
      {top_level("secret = [true]\n"), "invalid type: boolean `true`, expected struct RawSecret\nin `secret`\n"},
      // Service sections.
      {with_sandbox("[update]\nminimum_release_age = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32\nin `update.minimum_release_age`\n"},
      {with_sandbox("[update]\nminimum_release_age = -1\n"),
       "invalid value: integer `-1`, expected u32\nin `update.minimum_release_age`\n"},
      {with_sandbox("[browser]\ndebug_port = 65536\n"),
       "invalid value: integer `65536`, expected u16\nin `browser.debug_port`\n"},
      {with_sandbox("[clipboard]\nmax_bytes = -1\n"),
       "invalid value: integer `-1`, expected usize\nin `clipboard.max_bytes`\n"},
      {with_sandbox("[clipboard]\nmax_bytes = \"1\"\n"),
       "invalid type: string \"1\", expected usize\nin `clipboard.max_bytes`\n"},
      {with_sandbox("[clipboard]\nenabled = 1\n"),
       "invalid type: integer `1`, expected a boolean\nin `clipboard.enabled`\n"},
      {with_sandbox("[browser]\nstartup_timeout_ms = 1.5\n"),
       "invalid type: floating point `1.5`, expected u64\nin `browser.startup_timeout_ms`\n"},
      {with_sandbox("[host_ui]\nidle_timeout_ms = -3\n"),
       "invalid value: integer `-3`, expected u64\nin `host_ui.idle_timeout_ms`\n"},
      {with_sandbox("[browser]\ncommand_args = [\"a\", false]\n"),
       "invalid type: boolean `false`, expected a string\nin `browser.command_args`\n"},
      {with_sandbox("[browser]\nwindow_class = []\n"),
       "invalid type: sequence, expected a string\nin `browser.window_class`\n"},
      {with_sandbox("[clipboard]\nenabled = \"x\"\nmode = 1\n"),
       "invalid type: string \"x\", expected a boolean\nin `clipboard.enabled`\n"},
      {top_level("psp = [\"a\", \"b\"]\n"), "invalid length 2, expected fewer elements in array\nin `psp`\n"},
      {top_level("auth_proxy = \"x\"\n"),
       "invalid type: string \"x\", expected struct RawAuthProxy\nin `auth_proxy`\n"},
      {top_level("desktop_passthrough = 1\n"),
       "invalid type: integer `1`, expected struct RawDesktopPassthrough\nin `desktop_passthrough`\n"},
      {top_level("update = [\"p\", -5]\n"), "invalid value: integer `-5`, expected u32\nin `update`\n"},
      {top_level("host_ui = false\n"), "invalid type: boolean `false`, expected struct RawHostUi\nin `host_ui`\n"},
      // Descriptions of unexpected values.
      {"sandbox = \"a\\\"b\\\\c\\n\\r\\t\\u0000\\u0007\\u00a0\\u00e9\"\n",
       "invalid type: string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{7}\\u{a0}\u00e9\", expected struct RawSandbox\nin "
       "`sandbox`\n"},
      {"sandbox = 1979-05-27T07:32:00+00:00\n",
       "invalid type: string \"1979-05-27T07:32:00+00:00\", expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = 1979-05-27\n", "invalid type: string \"1979-05-27\", expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = 1e300\n",
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = inf\n", "invalid type: floating point `inf`, expected struct RawSandbox\nin `sandbox`\n"},
      {"sandbox = {}\nbrowser = [1]\n", "invalid type: integer `1`, expected a string\nin `browser`\n"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(reader_outcome(c.toml), c.expected) << c.toml;
  }
}

TEST(ConfigParseErrors, ErrorsInsideEarlierKeysWinOverMissingKeys) {
  // `browser` sorts before `sandbox`, so its error is met first.
  EXPECT_EQ(reader_outcome("[browser]\nenabled = \"x\"\n"),
            "invalid type: string \"x\", expected a boolean\nin `browser.enabled`\n");
  EXPECT_EQ(reader_outcome("[sandbox]\ncache_dir = 1\n"),
            "invalid type: integer `1`, expected a string\nin `sandbox.cache_dir`\n");
}

TEST(ConfigParseErrors, SyntaxErrorsNameTheFileLineAndColumn) {
  auto raw = parse_raw_config("[sandbox]\nimage = \"a\"\nimage = \"b\"\n", "/cfg/config.toml");
  ASSERT_FALSE(raw.has_value());
  ASSERT_TRUE(raw.error().is_parse());
  const std::string display = raw.error().display();
  EXPECT_EQ(display,
            "invalid TOML in /cfg/config.toml: Error while parsing key-value pair: cannot redefine existing string "
            "'image' at line 3, column 9\n");
}

TEST(ConfigParseErrors, ReaderErrorsAreParseErrorsOfThePath) {
  auto raw = parse_raw_config("[sandbox]\n", "/cfg/config.toml");
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().display(), "invalid TOML in /cfg/config.toml: missing field `image`\nin `sandbox`\n");
}

TEST(ConfigParse, SandboxWithOnlyRequiredKeysTakesDefaults) {
  const RawConfig raw = read_ok(std::string(kSandbox));
  EXPECT_EQ(raw.sandbox.image, "i");
  EXPECT_EQ(raw.sandbox.sign_key, "s");
  EXPECT_EQ(raw.sandbox.enabled_agents, (std::vector<std::string>{"pi", "claude", "codex", "gemini", "opencode"}));
  EXPECT_EQ(raw.sandbox.extra_dnf_packages,
            (std::vector<std::string>{"git", "gh", "openssh-clients", "fd-find", "ripgrep", "rsync", "tmux",
                                      "kitty-terminfo", "socat", "make", "pkgconf-pkg-config", "sccache"}));
  EXPECT_TRUE(raw.sandbox.bootstrap_files.empty());
  EXPECT_TRUE(raw.sandbox.container_boot_dirs.empty());
  EXPECT_TRUE(raw.sandbox.passthrough_env.empty());
  EXPECT_EQ(raw.sandbox.tool_download_lock, "");
  EXPECT_EQ(raw.sandbox.agent_provider_lock, "");
  EXPECT_EQ(raw.sandbox.agent_release_source_lock, "");
  EXPECT_TRUE(raw.mount.empty() && raw.agent_mount.empty() && raw.tool.empty() && raw.secret.empty());
  EXPECT_EQ(raw.browser, RawBrowser{});
  EXPECT_EQ(raw.update, RawUpdate{});
  EXPECT_EQ(raw.clipboard, RawClipboard{});
  EXPECT_EQ(raw.host_ui, RawHostUi{});
  EXPECT_EQ(raw.psp.binary, "");
  EXPECT_FALSE(raw.desktop_passthrough.wayland);
  EXPECT_TRUE(raw.auth_proxy.auto_allow_domains.empty());
}

TEST(ConfigParse, ServiceSectionDefaults) {
  const RawConfig raw = read_ok(with_sandbox("[clipboard]\n[browser]\nenabled = true\n"));
  EXPECT_TRUE(raw.clipboard.enabled);
  EXPECT_EQ(raw.clipboard.mode, "readwrite");
  EXPECT_EQ(raw.clipboard.max_bytes, 33554432u);
  EXPECT_TRUE(raw.clipboard.approval_required);
  EXPECT_EQ(raw.clipboard.approval_seconds, 300u);
  EXPECT_FALSE(raw.clipboard.approve_writes);
  EXPECT_TRUE(raw.browser.enabled);
  EXPECT_EQ(raw.browser.startup_timeout_ms, 5000u);
  EXPECT_EQ(raw.browser.debug_port, 0u);
  EXPECT_EQ(raw.browser.command, "");
  EXPECT_EQ(raw.browser.profile_dir, "");
  EXPECT_EQ(raw.browser.pi_skill_path, "");
  EXPECT_TRUE(raw.browser.command_args.empty());
  EXPECT_FALSE(raw.browser.window_class.has_value());
  EXPECT_EQ(raw.host_ui.binary, "vistrel-host-ui");
  EXPECT_EQ(raw.host_ui.renderer, "stub");
  EXPECT_EQ(raw.host_ui.renderer_bin, "");
  EXPECT_EQ(raw.host_ui.log_level, "info");
  EXPECT_EQ(raw.update.pi_spec, "@morvaine-works/pi-coding-agent");
  EXPECT_EQ(raw.update.minimum_release_age, 1440u);
}

TEST(ConfigParse, IntegerLimitsAreInclusive) {
  const RawConfig raw =
      read_ok(with_sandbox("[update]\nminimum_release_age = 4294967295\n[browser]\n"
                           "debug_port = 65535\nstartup_timeout_ms = 9223372036854775807\n"
                           "[clipboard]\nmax_bytes = 0\n"));
  EXPECT_EQ(raw.update.minimum_release_age, 4294967295u);
  EXPECT_EQ(raw.browser.debug_port, 65535u);
  EXPECT_EQ(raw.browser.startup_timeout_ms, 9223372036854775807u);
  EXPECT_EQ(raw.clipboard.max_bytes, 0u);
}

TEST(ConfigParse, EmptyListsDifferFromAbsentOnes) {
  const RawConfig raw = read_ok(with_sandbox("enabled_agents = []\nextra_dnf_packages = []\n"));
  EXPECT_TRUE(raw.sandbox.enabled_agents.empty());
  EXPECT_TRUE(raw.sandbox.extra_dnf_packages.empty());
}

TEST(ConfigParse, UnknownKeysAreSkippedAtEveryDepth) {
  const RawConfig raw =
      read_ok("foo = 1\n[sandbox2]\nx = [1, {a = 2}]\n" + with_sandbox("Image = 3\nextra = {deep = [1]}\n") +
              "[[mount]]\nhost=\"h\"\ncontainer=\"c\"\nmode=\"RO\"\noptionl=true\n[mount.nested]\nq=1\n"
              "[[agent_mount]]\nhost=\"h\"\ncontainer=\"c\"\nmode=\"ro\"\ncreate=\"nonsense\"\n"
              "[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\nkiv_managed_by=\"tool-configurator\"\n"
              "[[tool.directory]]\nhost=\"h\"\ncontainer=\"c\"\nmode=\"rw\"\nbogus=[]\n"
              "[clipboard]\ncolour=\"red\"\n[clipboard.extra]\nz=1\n");
  EXPECT_EQ(raw.sandbox.image, "i");
  ASSERT_EQ(raw.mount.size(), 1u);
  EXPECT_EQ(raw.mount[0].mode, "RO");
  EXPECT_FALSE(raw.mount[0].optional);
  ASSERT_EQ(raw.agent_mount.size(), 1u);
  EXPECT_EQ(raw.agent_mount[0], (RawAgentMount{"h", "c", "dir"}));
  ASSERT_EQ(raw.tool.size(), 1u);
  ASSERT_EQ(raw.tool[0].directory.size(), 1u);
  EXPECT_EQ(raw.clipboard, RawClipboard{});
}

TEST(ConfigParse, EntriesTakeTheirDefaults) {
  const RawConfig raw =
      read_ok(with_sandbox("[[mount]]\nhost=\"\"\ncontainer=\"c\"\nmode=\"ro\"\nkind=\"\"\n"
                           "[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\n[[secret]]\nenv=\"E\"\n"));
  EXPECT_EQ(raw.mount[0], (RawMount{"", "c", "ro", "", false, false, "always", "config"}));
  EXPECT_EQ(raw.tool[0], (RawTool{"n", "p", "c", "ro", "always", false, {}, {}}));
  RawSecret expected_secret;
  expected_secret.env = "E";
  EXPECT_EQ(raw.secret[0], expected_secret);
}

TEST(ConfigParse, PositionalForms) {
  const RawConfig raw = read_ok(
      "sandbox = [\"i\", \"c\", \"d\", \"g\", \"a\", \"s\"]\n"
      "mount = [[\"h\", \"c\", \"rw\", \"file\", true]]\n"
      "clipboard = [false, \"read\"]\npsp = []\nbrowser = []\n"
      "secret = [[\"X\", \"A\", {b = \"2\", a = \"1\"}, [], \"env\", \"V\", {}]]\n"
      "tool = [[\"n\", \"p\", \"c\", \"rw\", \"browser\", true, [[\"h\", \"c\", \"ro\"]], []]]\n");
  EXPECT_EQ(raw.sandbox.image, "i");
  EXPECT_EQ(raw.sandbox.sign_key, "s");
  EXPECT_EQ(raw.sandbox.enabled_agents.size(), 5u);
  EXPECT_EQ(raw.mount[0], (RawMount{"h", "c", "rw", "file", true, false, "always", "config"}));
  EXPECT_FALSE(raw.clipboard.enabled);
  EXPECT_EQ(raw.clipboard.mode, "read");
  EXPECT_EQ(raw.clipboard.max_bytes, 33554432u);
  EXPECT_EQ(raw.psp.binary, "");
  EXPECT_EQ(raw.browser, RawBrowser{});
  const RawSecret expected_secret{"X",
                                  "A",
                                  std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}},
                                  std::vector<std::string>{},
                                  "env",
                                  "V",
                                  std::map<std::string, std::string>{}};
  EXPECT_EQ(raw.secret[0], expected_secret);
  ASSERT_EQ(raw.tool.size(), 1u);
  EXPECT_EQ(raw.tool[0].mode, "rw");
  EXPECT_TRUE(raw.tool[0].optional);
  EXPECT_EQ(raw.tool[0].directory, (std::vector<RawMount>{RawMount{"h", "c", "ro"}}));
}

TEST(ConfigParse, SecretsKeepAbsentApartFromEmpty) {
  const RawConfig raw = read_ok(with_sandbox(
      "[[secret]]\nenv=\"A\"\ncommand=[]\nsecret_store={}\nfrom_env=\"\"\n"
      "[[secret]]\nenv=\"B\"\nsecret_store={zeta=\"z\", alpha=\"a\"}\n"
      "[[tool]]\nname=\"n\"\npath=\"p\"\ncontainer_path=\"c\"\n[[tool.secret]]\nenv=\"T\"\nprovider=\"env\"\n"));
  ASSERT_EQ(raw.secret.size(), 2u);
  EXPECT_EQ(raw.secret[0].command, std::vector<std::string>{});
  EXPECT_EQ(raw.secret[0].secret_store, (std::map<std::string, std::string>{}));
  EXPECT_EQ(raw.secret[0].from_env, "");
  EXPECT_FALSE(raw.secret[0].provider.has_value());
  EXPECT_FALSE(raw.secret[0].attributes.has_value());
  ASSERT_TRUE(raw.secret[1].secret_store.has_value());
  EXPECT_EQ(raw.secret[1].secret_store->begin()->first, "alpha");
  ASSERT_EQ(raw.tool[0].secret.size(), 1u);
  EXPECT_EQ(raw.tool[0].secret[0].provider, "env");
}

TEST(ConfigParse, DateTimesAreTakenAsTheirTextForm) {
  const RawConfig raw = read_ok(
      "[sandbox]\nimage = 1979-05-27T07:32:00.500+05:30 # some comment\ncontainerfile = 1979-05-27\n"
      "cache_dir = 07:32:09.000000001\ngitconfig_path = 1979-05-27 07:32:00z\n"
      "auth_key = 1979-05-27T07:32:00-00:00\nsign_key = 1979-05-27T07:32:00.123456\n"
      "bootstrap_files = [\"\u00e9\u00e9\", 1979-05-27T00:00:00+00:00, 1979-05-27T00:00:00Z]\n"
      "[clipboard]\nmode = 2001-01-01T01:02:03-08:00\n");
  EXPECT_EQ(raw.sandbox.image, "1979-05-27T07:32:00.5+05:30");
  EXPECT_EQ(raw.sandbox.containerfile, "1979-05-27");
  EXPECT_EQ(raw.sandbox.cache_dir, "07:32:09.000000001");
  EXPECT_EQ(raw.sandbox.gitconfig_path, "1979-05-27T07:32:00Z");
  EXPECT_EQ(raw.sandbox.auth_key, "1979-05-27T07:32:00+00:00");
  EXPECT_EQ(raw.sandbox.sign_key, "1979-05-27T07:32:00.123456");
  EXPECT_EQ(raw.sandbox.bootstrap_files,
            (std::vector<std::string>{"\u00e9\u00e9", "1979-05-27T00:00:00+00:00", "1979-05-27T00:00:00Z"}));
  EXPECT_EQ(raw.clipboard.mode, "2001-01-01T01:02:03-08:00");
}

TEST(ConfigParse, WithoutSourceTextAZeroOffsetReadsAsZ) {
  auto tree = parse_toml_text(with_sandbox("tool_download_lock = 1979-05-27T07:32:00+00:00\n"), "c.toml");
  ASSERT_TRUE(tree.has_value());
  auto raw = read_raw_config(*tree);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->sandbox.tool_download_lock, "1979-05-27T07:32:00Z");
}

TEST(ConfigParse, SingleRecordsReadAlone) {
  auto tree = parse_toml_text("m = {host = \"h\", container = \"c\", mode = \"ro\"}\nb = [\"x\"]\n", "e.toml");
  ASSERT_TRUE(tree.has_value());
  auto mount = read_config_record<RawMount>(*tree->get("m"));
  ASSERT_TRUE(mount.has_value());
  EXPECT_EQ(mount->kind, "dir");
  auto browser = read_config_record<RawBrowser>(*tree->get("b"));
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->window_class, "x");
}

TEST(StarterConfig, TextHasItsExactShape) {
  const std::string_view text = starter_config_text();
  EXPECT_EQ(text, test_support::asset_source_text("config/starter.toml"));
  EXPECT_EQ(split_lines(text).size(), 84u);
  EXPECT_TRUE(text.ends_with("\n[desktop_passthrough]\nwayland = false\n"));
  EXPECT_TRUE(text.starts_with("[sandbox]\nimage = \"localhost/harrowmere:latest\"\n"));
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(text.find(" \n"), std::string_view::npos);
  EXPECT_EQ(text.find('#'), std::string_view::npos);
}

TEST(StarterConfig, ReadsIntoTheExpectedRecords) {
  auto raw = parse_raw_config(starter_config_text(), "config.toml");
  ASSERT_TRUE(raw.has_value()) << raw.error().display();
  const RawSandbox& sandbox = raw->sandbox;
  EXPECT_EQ(sandbox.image, "localhost/harrowmere:latest");
  EXPECT_EQ(sandbox.containerfile, "~/.config/kiv/Containerfile");
  EXPECT_EQ(sandbox.cache_dir, "~/.cache/kiv");
  EXPECT_EQ(sandbox.gitconfig_path, "~/.config/kiv/gitconfig-agent");
  EXPECT_EQ(sandbox.auth_key, "~/.ssh/kiv-agent-auth");
  EXPECT_EQ(sandbox.sign_key, "~/.ssh/kiv-agent-signing");
  EXPECT_EQ(sandbox.bootstrap_files, (std::vector<std::string>{"auth.json", "models.json"}));
  EXPECT_EQ(sandbox.container_boot_dirs, std::vector<std::string>{"/home/dev/.ssh"});
  EXPECT_EQ(sandbox.passthrough_env,
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY",
                                      "AI_GATEWAY_API_KEY", "OPENCODE_API_KEY"}));
  EXPECT_EQ(sandbox.enabled_agents, default_enabled_agents());
  EXPECT_EQ(sandbox.extra_dnf_packages, default_extra_dnf_packages());
  EXPECT_EQ(sandbox.tool_download_lock, "");
  EXPECT_EQ(sandbox.agent_provider_lock, "");
  EXPECT_EQ(raw->mount, (std::vector<RawMount>{RawMount{"~/.ssh/known_hosts", "/home/dev/.ssh/known_hosts", "ro",
                                                        "file", false, true, "always", "config"}}));
  EXPECT_EQ(raw->agent_mount, (std::vector<RawAgentMount>{{"~/.claude.json", "/home/dev/.claude.json", "file"},
                                                          {"~/.claude", "/home/dev/.claude", "dir"},
                                                          {"~/.codex", "/home/dev/.codex", "dir"},
                                                          {"~/.pi", "/home/dev/.pi", "dir"},
                                                          {"~/.config/opencode", "/home/dev/.config/opencode", "dir"},
                                                          {"~/.gemini", "/home/dev/.gemini", "dir"}}));
  EXPECT_TRUE(raw->tool.empty());
  EXPECT_TRUE(raw->secret.empty());
  EXPECT_EQ(raw->host_ui, RawHostUi{});
  EXPECT_EQ(raw->clipboard, RawClipboard{});
  EXPECT_EQ(raw->desktop_passthrough, RawDesktopPassthrough{});
  EXPECT_EQ(raw->browser, RawBrowser{});
  EXPECT_EQ(raw->update, RawUpdate{});
}

}  // namespace
}  // namespace kiv
