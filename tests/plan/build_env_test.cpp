/*
 * Checks the environment that build_container_env derives from the configuration, the switches of
 * a run and a lookup of host variables. The result has three parts: pairs in `env`, entries for an
 * environment file, and names that are passed through. Lists are compared whole, so order counts,
 * and the expected ones are joined from the head, volume and option pieces below. The remaining
 * tests cover where secrets and host values end up, the JSON form of the guard roots, and the
 * pairs that add_plan_env_pairs adds to a list afterwards.
 */
#include "plan/build_env.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using Env = std::vector<EnvPair>;

const std::string ORDINARY_PATH =
    "/home/dev/.local/bin:/home/dev/.cargo/bin:/home/dev/go/bin:/usr/local/cargo/bin:/usr/local/bin:/usr/bin:/bin:"
    "/opt/opencode-home/.opencode/bin:/usr/local/pnpm:/usr/local/pnpm/bin:/home/dev/.local/share/pnpm-user:"
    "/home/dev/.npm-global/bin";
// Differs from the ordinary path in one entry: the user's pnpm directory under the home gives way
// to /tmp/kiv-pnpm/global, which is also PNPM_HOME in a lockdown run.
const std::string LOCKDOWN_PATH =
    "/home/dev/.local/bin:/home/dev/.cargo/bin:/home/dev/go/bin:/usr/local/cargo/bin:/usr/local/bin:/usr/bin:/bin:"
    "/opt/opencode-home/.opencode/bin:/usr/local/pnpm:/usr/local/pnpm/bin:/tmp/kiv-pnpm/global:"
    "/home/dev/.npm-global/bin";

// The order is part of the comparison, and PATH must stay the second entry, because the --env case
// below erases it by position.
Env ordinary_head() {
  return {
      {"HOME", "/home/dev"},
      {"PATH", ORDINARY_PATH},
      {"RUSTUP_HOME", "/usr/local/rustup"},
      {"KIV_SANDBOX", "1"},
      {"MISE_DATA_DIR", "/opt/kiv/mise"},
      {"MISE_CACHE_DIR", "/tmp/kiv-mise-cache"},
      {"PNPM_HOME", "/home/dev/.local/share/pnpm-user"},
      {"PNPM_CONFIG_GLOBAL_BIN_DIR", "/home/dev/.local/share/pnpm-user"},
      {"PNPM_CONFIG_STORE_DIR", "/var/cache/kiv/pnpm/store"},
      {"PNPM_CONFIG_CACHE_DIR", "/var/cache/kiv/pnpm/cache"},
      {"PNPM_CONFIG_PACKAGE_IMPORT_METHOD", "clone-or-copy"},
      {"PNPM_CONFIG_VIRTUAL_STORE_TYPE", "project"},
      {"PNPM_CONFIG_ENABLE_GLOBAL_VIRTUAL_STORE", "false"},
      {"PNPM_CONFIG_VERIFY_STORE_INTEGRITY", "true"},
      {"PNPM_CONFIG_SIDE_EFFECTS_CACHE", "false"},
      {"GIT_CONFIG_GLOBAL", "/home/dev/.config/kiv/gitconfig"},
      {"SSH_AUTH_SOCK", "/ssh-agent"},
      {"KIV_HOST_SERVICES_HOST", "host.containers.internal"},
      {"KIV_HOST_SERVICES_HINT", "[kiv] Host services: use host.containers.internal (localhost is container-local)"},
  };
}

// Against the ordinary head, the mise, git configuration, SSH agent and host service variables are
// gone, the pnpm directories lie below /tmp, and KIV_LOCKDOWN closes the list.
Env lockdown_head() {
  return {
      {"HOME", "/home/dev"},
      {"PATH", LOCKDOWN_PATH},
      {"RUSTUP_HOME", "/usr/local/rustup"},
      {"KIV_SANDBOX", "1"},
      {"PNPM_HOME", "/tmp/kiv-pnpm/global"},
      {"PNPM_CONFIG_GLOBAL_BIN_DIR", "/tmp/kiv-pnpm/global"},
      {"PNPM_CONFIG_STORE_DIR", "/tmp/kiv-pnpm/store"},
      {"PNPM_CONFIG_CACHE_DIR", "/tmp/kiv-pnpm/cache"},
      {"PNPM_CONFIG_PACKAGE_IMPORT_METHOD", "clone-or-copy"},
      {"PNPM_CONFIG_VIRTUAL_STORE_TYPE", "project"},
      {"PNPM_CONFIG_ENABLE_GLOBAL_VIRTUAL_STORE", "false"},
      {"PNPM_CONFIG_VERIFY_STORE_INTEGRITY", "true"},
      {"PNPM_CONFIG_SIDE_EFFECTS_CACHE", "false"},
      {"KIV_LOCKDOWN", "1"},
  };
}

// Ordinary runs carry these after the launch variables. No lockdown list contains them.
const Env VOLUME_VARIABLES = {
    {"CARGO_HOME", "/home/dev/.cargo"},
    {"GOPATH", "/home/dev/go"},
    {"GOCACHE", "/home/dev/.cache/go-build"},
    {"SCCACHE_DIR", "/home/dev/.cache/sccache"},
    {"CACHEPOT_DIR", "/home/dev/.cache/cachepot"},
    {"NPM_CONFIG_PREFIX", "/home/dev/.npm-global"},
};

const EnvPair OPENCODE_CONFIG = {"OPENCODE_CONFIG_CONTENT",
                                 R"({"instructions":["/tmp/kiv-opencode/sandbox-instructions.md"]})"};

// Keeps order and repeats, so a pair that the builder emits twice or in another place cannot slip
// through.
Env concat(std::initializer_list<Env> parts) {
  Env all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The paths are plain values here. The configuration path comes back in KIV_NODE_CONFIG_PATH, and
// the cache directory is what a runtime root is compared with to tell the legacy layout from a
// generation.
Config test_config() {
  Config config;
  config.config_path = "/home/u/.config/kiv/config.toml";
  config.cache_dir = "/home/u/.cache/kiv";
  config.enabled_agents = {AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini, AgentKind::opencode};
  return config;
}

// Switches other than lockdown keep their defaults. Guards must be on by default, since the plain
// case expects no KIV_GUARD_YOLO.
ContainerEnvInputs inputs_for(bool lockdown) {
  ContainerEnvInputs inputs;
  inputs.switches.lockdown = lockdown;
  inputs.roots = GuardRoots::starting_with("/w");
  return inputs;
}

TEST(ContainerEnv, EnvironmentListsPerRunKind) {
  struct Case {
    std::string name;
    ContainerEnvInputs inputs;
    Env expected;
    // Empty unless a case says otherwise, so most cases also assert that nothing is sent to the
    // environment file.
    Env expected_env_file = {};
  };
  std::vector<Case> cases;

  cases.push_back({"ordinary, guards, no bridges", inputs_for(false), concat({ordinary_head(), VOLUME_VARIABLES})});

  auto opencode_yolo = inputs_for(false);
  // Variables of the agent's launch command go between the head and the volume variables, whereas
  // the mark for switched-off guards goes at the very end.
  opencode_yolo.launch_env = {OPENCODE_CONFIG};
  opencode_yolo.switches.guards = false;
  cases.push_back({"opencode with --yolo", opencode_yolo,
                   concat({ordinary_head(), {OPENCODE_CONFIG}, VOLUME_VARIABLES, {{"KIV_GUARD_YOLO", "1"}}})});

  auto all_bridges = inputs_for(false);
  // Turns on five bridges at once, which fixes the order of their groups: Wayland first, then auth
  // proxy, clipboard, host UI, webview relay and psp.
  all_bridges.switches.auth_proxy = all_bridges.switches.clipboard = all_bridges.switches.host_ui =
      all_bridges.switches.webview_relay = all_bridges.switches.psp = true;
  all_bridges.clipboard_mode = ClipboardMode::read;
  all_bridges.host_ui_session_id = "kiv-pi-42";
  all_bridges.psp_session_id = "psp-1";
  all_bridges.wayland_display = "wayland-1";
  cases.push_back(
      {"every bridge and Wayland", all_bridges,
       concat(
           {ordinary_head(),
            VOLUME_VARIABLES,
            {
                {"WAYLAND_DISPLAY", "wayland-1"},
                {"XDG_RUNTIME_DIR", "/tmp"},
                {"KIV_AUTH_PROXY_SOCK", "/run/kiv-auth-proxy/auth-proxy.sock"},
                {"BROWSER", "/home/dev/.local/bin/auth-proxy-shim"},
                {"KIV_CLIPBOARD_SOCK", "/run/kiv-clipboard/clipboard.sock"},
                {"KIV_CLIPBOARD_PROTOCOL", "1"},
                {"KIV_CLIPBOARD_MODE", "read"},
                {"XDG_SESSION_TYPE", "wayland"},
                {"KIV_CLIPBOARD_HINT", "[kiv] Clipboard available through mounted socket; no compositor passthrough"},
                {"KIV_HOST_UI_SOCK", "/run/kiv-host-ui/host-ui.sock"},
                {"VISTREL_BINARY_PATH", "/opt/kiv/vistrel-shim"},
                {"KIV_HOST_UI_PROTOCOL", "1"},
                {"KIV_HOST_UI_TRANSPORT", "socket"},
                {"KIV_HOST_UI_HINT", "[kiv] Host UI available through mounted socket; host owns Vistrel windows"},
                {"KIV_HOST_UI_SESSION_ID", "kiv-pi-42"},
                {"KIV_WEBVIEW_RELAY_SOCKET", "/run/kiv-webview-relay/relay.sock"},
                {"KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET", "/run/kiv-webview-relay/upstream.sock"},
                {"KIV_WEBVIEW_URL_HELPER", "/home/dev/.local/bin/kiv-webview-url"},
                {"DOCKER_HOST", "unix:///run/psp/psp.sock"},
                {"TESTCONTAINERS_HOST_OVERRIDE", "host.containers.internal"},
                {"PSP_SESSION_ID", "psp-1"},
            }})});

  auto lockdown = inputs_for(true);
  lockdown.switches.guards = false;
  // Command-line assignments still reach a lockdown run, but through the file and not through
  // `env`.
  lockdown.env_assignments = {{"FOO", "bar"}};
  cases.push_back({"lockdown with --yolo and --env",
                   lockdown,
                   concat({lockdown_head(), {{"KIV_GUARD_YOLO", "1"}}}),
                   {{"FOO", "bar"}}});

  // Command-line values travel in the environment file only; a name they set leaves `env`,
  // whose "-e" words would win over the file.
  auto env_replacing = inputs_for(false);
  // FOO is given twice: the later value wins but keeps the earlier place, so the file holds FOO=2,
  // PATH=/x, BAR=b.
  env_replacing.env_assignments = {{"FOO", "1"}, {"PATH", "/x"}, {"BAR", "b"}, {"FOO", "2"}};
  Env without_path = ordinary_head();
  // Removes PATH, the second entry of the head, because a name set on the command line must not
  // remain in `env`.
  without_path.erase(without_path.begin() + 1);
  cases.push_back({"--env replaces the first entry of a name",
                   env_replacing,
                   concat({without_path, VOLUME_VARIABLES}),
                   {{"FOO", "2"}, {"PATH", "/x"}, {"BAR", "b"}}});

  const Config config = test_config();
  const HostFacts host = test_support::fake_host({});
  for (const auto& c : cases) {
    ContainerEnv env = build_container_env(config, c.inputs, host);
    EXPECT_EQ(env.env, c.expected) << c.name;
    EXPECT_EQ(env.env_file_entries, c.expected_env_file) << c.name;
    // An ordinary run passes four terminal and editor names through from the host; lockdown passes
    // none.
    if (c.inputs.switches.lockdown) {
      EXPECT_TRUE(env.passthrough_names.empty()) << c.name;
    } else {
      EXPECT_EQ(env.passthrough_names, (std::vector<std::string>{"TERM", "COLORTERM", "EDITOR", "VISUAL"})) << c.name;
    }
  }
}

TEST(ContainerEnv, SecretsAndHostValuesGoToTheEnvironmentFile) {
  Config config = test_config();
  // Each name stands for one outcome: OP_SESSION is never looked up, API_TOKEN is covered by a
  // secret, LANG and TZ are copied, and UNSET, EMPTY and BROKEN (not UTF-8) are looked up and
  // dropped.
  config.passthrough_env = {"OP_SESSION", "API_TOKEN", "LANG", "UNSET", "EMPTY", "BROKEN", "TZ"};
  std::vector<std::string> read;
  HostFacts host = test_support::fake_host({{"OP_SESSION", "never"},
                                       {"API_TOKEN", "from-host"},
                                       {"LANG", "C.UTF-8"},
                                       {"EMPTY", ""},
                                       {"BROKEN", "bad\xff"},
                                       {"TZ", "UTC"}});
  // Keeps the original lookup before it is replaced, so that the wrapper can record each name and
  // still answer. The wrapper refers to locals of this test, so `host` must not outlive them.
  auto lookup = host.getenv;
  host.getenv = [&](const char* name) {
    read.emplace_back(name);
    return lookup(name);
  };
  auto inputs = inputs_for(false);
  inputs.secrets = {{"OP_SERVICE_ACCOUNT_TOKEN", "op"}, {"API_TOKEN", "secret"}, {"GH_TOKEN", "gh"}};

  ContainerEnv env = build_container_env(config, inputs, host);
  // Secrets come first, then host values in the order of the configuration.
  // OP_SERVICE_ACCOUNT_TOKEN is supplied as a secret but must be left out of the file.
  EXPECT_EQ(env.env_file_entries,
            (Env{{"API_TOKEN", "secret"}, {"GH_TOKEN", "gh"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}}));
  // Checks the lookups themselves, as the result alone cannot show that a forbidden or unneeded
  // name was read from the host.
  EXPECT_EQ(read, (std::vector<std::string>{"LANG", "UNSET", "EMPTY", "BROKEN", "TZ"}));
  // Searches by value, so a secret copied into `env` under another name would be found too.
  for (const auto& [name, value] : env.env) EXPECT_NE(value, "secret") << name;

  // A command-line value of a secret's or a host value's name replaces it in the file.
  inputs.env_assignments = {{"LANG", "C"}, {"API_TOKEN", "typed"}, {"EXTRA", "1"}};
  // A replaced entry keeps its place, as LANG and API_TOKEN do, while EXTRA is new and goes to the
  // end.
  EXPECT_EQ(build_container_env(config, inputs, host).env_file_entries,
            (Env{{"API_TOKEN", "typed"}, {"GH_TOKEN", "gh"}, {"LANG", "C"}, {"TZ", "UTC"}, {"EXTRA", "1"}}));
  // Command-line values survive lockdown, so they must be cleared for the empty file expected next
  // to concern secrets and host values alone.
  inputs.env_assignments.clear();

  inputs.switches.lockdown = true;
  // Drops the names recorded by the two builds above; what remains afterwards was read under
  // lockdown, which must be nothing.
  read.clear();
  ContainerEnv lockdown = build_container_env(config, inputs, host);
  EXPECT_TRUE(lockdown.env_file_entries.empty());
  EXPECT_TRUE(read.empty());
}

TEST(ContainerEnv, GuardRootsAreSortedUniqueCompactJson) {
  EXPECT_EQ(encode_guard_roots_json({"/tmp", "/w", "/tmp"}), R"(["/tmp","/w"])");
  EXPECT_EQ(encode_guard_roots_json({}), "[]");
  // Sorting goes by byte: a space (0x20) comes before a quote (0x22), and both `/a` paths come
  // before `/b`. The quote is escaped in the output.
  EXPECT_EQ(encode_guard_roots_json({"/b", "/a b", "/a\"q"}), R"(["/a b","/a\"q","/b"])");

  auto inputs = inputs_for(false);
  inputs.roots.read.push_back("/opt/kiv/mise");
  // "/w" is already a write root through starting_with, so this repeat has to collapse; "/tmp" in
  // both results comes from starting_with as well.
  inputs.roots.write.push_back("/w");
  ContainerEnv env = build_container_env(test_config(), inputs, test_support::fake_host({}));
  EXPECT_EQ(env.guard_read_roots_json, R"(["/opt/kiv/mise","/tmp","/w"])");
  EXPECT_EQ(env.guard_write_roots_json, R"(["/tmp","/w"])");
}

TEST(ContainerEnv, PlanAdditionsAndAutoUpdatePairs) {
  const Config config = test_config();
  struct Case {
    std::string name;
    std::filesystem::path runtime_root;
    bool lockdown;
    Env expected_tail;
  };
  const EnvPair node_root = {"KIV_NODE_WORKSPACE_ROOT", "/w"};
  const EnvPair node_config = {"KIV_NODE_CONFIG_PATH", "/home/u/.config/kiv/config.toml"};
  // A runtime root equal to the cache directory, trailing slash or not, is the legacy layout and
  // leaves the updater setting alone. On a generation the existing pair is taken out and set again
  // at the end, and lockdown omits the two node pairs.
  std::vector<Case> cases = {
      {"legacy layout", "/home/u/.cache/kiv/", false, {{"DISABLE_AUTOUPDATER", "0"}, node_root, node_config}},
      {"generation",
       "/home/u/.cache/kiv/agent-runtimes/generation-1",
       false,
       {node_root, node_config, {"DISABLE_AUTOUPDATER", "1"}, {"OPENCODE_DISABLE_AUTOUPDATE", "true"}}},
      {"lockdown on a generation",
       "/home/u/.cache/kiv/agent-runtimes/generation-1",
       true,
       {{"DISABLE_AUTOUPDATER", "1"}, {"OPENCODE_DISABLE_AUTOUPDATE", "true"}}},
  };
  for (const auto& c : cases) {
    // Starts with the opposite updater value, so the test can tell replacing a pair from adding a
    // second one.
    Env env = {{"HOME", "/home/dev"}, {"DISABLE_AUTOUPDATER", "0"}};
    add_plan_env_pairs(env, config, "/w", c.runtime_root, c.lockdown);
    Env expected = {{"HOME", "/home/dev"}};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(env, expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv
