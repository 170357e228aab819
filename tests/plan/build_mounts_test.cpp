/*
 * Checks how build_plan_mounts turns a configuration, the inputs of a run and host facts into an
 * ordered list of container mounts, with guard roots, a git watch list and extra launch arguments
 * beside it. Each test works on real files below one temporary root, which the helpers print as $T
 * so that lists compare as text. Order is significant, since a later mount can lie inside an
 * earlier one. Many tests are about refusals: writable mounts over the program's own state,
 * sources reached through links, paths with a colon, and missing sources. Two steps,
 * add_config_mounts and create_nested_mount_points, are also called on their own.
 */
#include "plan/build_mounts.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/repository.h"
#include "git_protection/git_metadata_mounts.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

/// A small world for the mount steps: a workspace, a cache directory with a runtime
/// generation and a workspace cache, all under one temporary directory.
class PlanMountsTest : public ::testing::Test {
 protected:
  // The root is made canonical first: a temporary directory can itself lie behind a symbolic link,
  // and then resolved mount sources would not match the expected paths.
  PlanMountsTest() : root_(fs::canonical(temp_.path())) {
    fs::create_directories(root_ / "work");
    fs::create_directories(cache() / "agent-runtimes" / "generation-1");
    fs::create_directories(cache() / "workspace-caches" / "abc" / "pnpm-store");
    fs::create_directories(cache() / "workspace-caches" / "abc" / "pnpm-cache");
    fs::create_directories(cache() / "mise");
    config_.config_path = root_ / "config.toml";
    config_.cache_dir = cache();
    config_.gitconfig_path = root_ / "gitconfig";
    // The key paths are only set, not created. No key mount is therefore expected until a test
    // writes the matching .pub file.
    config_.auth_key = root_ / "keys" / "auth";
    config_.sign_key = root_ / "keys" / "sign";
    config_.enabled_agents = {AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini,
                              AgentKind::opencode};
  }

  fs::path cache() const { return root_ / "cache"; }
  fs::path generation() const { return cache() / "agent-runtimes" / "generation-1"; }

  // A run with the usual settings, for tests to alter. A lockdown run gets no workspace cache, so
  // the two pnpm cache mounts drop out of its list.
  PlanMountInputs inputs(AgentKind agent, bool lockdown = false) const {
    PlanMountInputs in;
    in.agent = agent;
    in.workspace_host = root_ / "work";
    in.workdir = (root_ / "work").string();
    in.runtime_root = generation();
    in.switches.lockdown = lockdown;
    if (!lockdown) {
      in.workspace_cache = WorkspaceCacheDirs{cache() / "workspace-caches" / "abc" / "pnpm-store",
                                              cache() / "workspace-caches" / "abc" / "pnpm-cache"};
    }
    return in;
  }

  std::string shorten(const std::string& path) const {
    // Only a leading root is replaced. Container paths such as /opt/kiv/mise pass unchanged, while
    // a workspace mounted at its own path shows $T on both sides.
    return path.starts_with(root_.string()) ? "$T" + path.substr(root_.string().size()) : path;
  }

  /// Each mount as "host -> container (mode)", the temporary root written as "$T".
  std::vector<std::string> describe(const std::vector<PlanMount>& mounts) const {
    std::vector<std::string> lines;
    for (const auto& mount : mounts) {
      lines.push_back(fmt::format("{} -> {} ({})", shorten(mount.host.string()), shorten(mount.container),
                                  mount.mode == MountMode::rw ? "rw" : "ro"));
    }
    return lines;
  }

  // Runs one complete build. Without a launch command the argument changes go to a scratch object,
  // and the default host facts have no variables, so the machine's own environment has no
  // influence.
  std::expected<PlanMounts, PlanError> build(const PlanMountInputs& in, AgentLaunchCommand* launch = nullptr,
                                             const HostFacts& facts = test_support::fake_host({})) {
    AgentLaunchCommand scratch;
    // New for each call, so no path resolved in an earlier build is carried over after a test has
    // changed the files.
    CanonicalPaths paths;
    return build_plan_mounts(in, config_, launch ? *launch : scratch, facts, paths);
  }

  /// `add_config_mounts` as one plan calls it.
  std::expected<void, PlanError> add_config(std::vector<PlanMount>& mounts, GuardRoots& roots, bool browser,
                                            AgentKind run_agent = AgentKind::shell) {
    CanonicalPaths paths;
    return add_config_mounts(mounts, roots, config_, browser, run_agent, paths);
  }

  std::string failure(const std::expected<PlanMounts, PlanError>& result) {
    // Returns a fixed text for a success, so comparing with an expected message fails readably
    // instead of reading an error that is not there.
    return result ? std::string("(built)") : result.error().display();
  }

  // Must stay declared before root_: members are initialized in order of declaration, and root_ is
  // computed from this directory's path.
  test_support::TempDir temp_;
  fs::path root_;
  Config config_;
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What each ordinary run in the table starts with. The workspace is first because mounts inside it
// have to follow it.
const std::vector<std::string> CACHE_HEAD = {
    "$T/work -> $T/work (rw)",
    "$T/gitconfig -> /home/dev/.config/kiv/gitconfig (ro)",
    "$T/cache/workspace-caches/abc/pnpm-store -> /var/cache/kiv/pnpm/store (rw)",
    "$T/cache/workspace-caches/abc/pnpm-cache -> /var/cache/kiv/pnpm/cache (rw)",
};
const std::vector<std::string> SHARED_VOLUMES = {
    "$T/cache/cargo-home -> /home/dev/.cargo (rw)",        "$T/cache/go-path -> /home/dev/go (rw)",
    "$T/cache/go-build -> /home/dev/.cache/go-build (rw)", "$T/cache/sccache -> /home/dev/.cache/sccache (rw)",
    "$T/cache/cachepot -> /home/dev/.cache/cachepot (rw)",
};
const std::string GEN = "$T/cache/agent-runtimes/generation-1";
const std::string MISE = "$T/cache/mise -> /opt/kiv/mise (ro)";

TEST_F(PlanMountsTest, MountListsPerAgentFlagsAndConfiguration) {
  struct Case {
    std::string name;
    // Runs after the default inputs are made and may change the configuration as well, which the
    // loop puts back afterwards.
    std::function<void(Config&, PlanMountInputs&)> setup;
    AgentKind agent;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"claude, every agent enabled, runtime generation", [](Config&, PlanMountInputs&) {}, AgentKind::claude,
       concat({CACHE_HEAD,
               {GEN + "/pnpm-home -> /usr/local/pnpm (ro)", GEN + "/codex-install -> /opt/codex-home (ro)",
                GEN + "/opencode-install -> /opt/opencode-home (ro)", GEN + "/claude-install -> /opt/claude-home (ro)"},
               SHARED_VOLUMES,
               {"$T/cache/kiv-hooks -> /home/dev/.config/kiv/hooks (rw)",
                "$T/cache/npm-global -> /home/dev/.npm-global (rw)", MISE}})},
      {"only codex enabled", [](Config& config, PlanMountInputs&) { config.enabled_agents = {AgentKind::codex}; },
       AgentKind::shell,
       concat({CACHE_HEAD,
               {GEN + "/pnpm-home -> /usr/local/pnpm (ro)", GEN + "/codex-install -> /opt/codex-home (ro)"},
               SHARED_VOLUMES,
               {"$T/cache/npm-global -> /home/dev/.npm-global (rw)", MISE}})},
      {"legacy layout mounts every volume read-write",
       [this](Config& config, PlanMountInputs& in) {
         // With one agent enabled, only that agent's install directory is expected.
         config.enabled_agents = {AgentKind::claude};
         // The cache directory itself as runtime root means the legacy layout: installs come
         // straight from the cache and are writable, where a generation's are read-only.
         in.runtime_root = cache().string() + "/";
       },
       AgentKind::claude,
       concat({CACHE_HEAD,
               {"$T/cache/claude-install -> /opt/claude-home (rw)"},
               SHARED_VOLUMES,
               {"$T/cache/kiv-hooks -> /home/dev/.config/kiv/hooks (rw)",
                "$T/cache/npm-global -> /home/dev/.npm-global (rw)", MISE}})},
      {"bridges, the Node launcher, keys, git directories and the bootstrap",
       [this](Config& config, PlanMountInputs& in) {
         // No enabled agent means no install mounts, even though the run's own agent is codex.
         config.enabled_agents = {};
         test_support::write_text(root_ / "keys" / "auth.pub", "ssh-ed25519 AAAA auth\n");
         test_support::write_text(root_ / "keys" / "sign.pub", "");  // empty: not mounted
         test_support::write_text(root_ / "op" / "onepassword-bootstrap", "#!/bin/sh\n", 0755);
         // A git directory outside the workspace is mounted writable at its own path, so absolute
         // paths to it hold on both sides.
         in.git_dirs = {root_ / "main" / ".git"};
         in.endpoints.ssh_auth_sock = root_ / "agent" / "ssh-agent.sock";
         // One shim file from this directory is mounted under three command names, so whichever of
         // them a program calls reaches the proxy.
         in.endpoints.auth_proxy_dir = root_ / "run" / "ap";
         in.endpoints.clipboard_dir = root_ / "run" / "cb";
         in.endpoints.host_ui_dir = root_ / "run" / "ui";
         in.endpoints.webview_relay_dir = root_ / "run" / "wv";
         // Given as a socket, but mounted as its parent directory: $T/run/psp goes to /run/psp.
         in.endpoints.psp_socket = root_ / "run" / "psp" / "psp.sock";
         in.op_payload_count = 1;
         in.endpoints.op_bootstrap_host_path = root_ / "op" / "onepassword-bootstrap";
         // One launcher file appears under five names, from kiv-node-runtime to corepack, ahead of
         // the mise mount.
         in.node_launcher = root_ / "run" / "nl" / "kiv-node-runtime";
       },
       AgentKind::codex,
       concat({CACHE_HEAD,
               SHARED_VOLUMES,
               {"$T/cache/npm-global -> /home/dev/.npm-global (rw)",
                "$T/main/.git -> $T/main/.git (rw)",
                "$T/agent/ssh-agent.sock -> /ssh-agent (rw)",
                "$T/run/ap -> /run/kiv-auth-proxy (rw)",
                "$T/run/ap/auth-proxy-shim -> /home/dev/.local/bin/auth-proxy-shim (ro)",
                "$T/run/ap/auth-proxy-shim -> /home/dev/.local/bin/xdg-open (ro)",
                "$T/run/ap/auth-proxy-shim -> /home/dev/.local/bin/sensible-browser (ro)",
                "$T/run/cb -> /run/kiv-clipboard (rw)",
                "$T/run/cb/clipboard-shim -> /home/dev/.local/bin/wl-paste (ro)",
                "$T/run/cb/clipboard-shim -> /home/dev/.local/bin/wl-copy (ro)",
                "$T/run/ui -> /run/kiv-host-ui (rw)",
                "$T/run/wv -> /run/kiv-webview-relay (rw)",
                "$T/run/wv/kiv-webview-url -> /home/dev/.local/bin/kiv-webview-url (ro)",
                "$T/run/psp -> /run/psp (rw)",
                "$T/keys/auth.pub -> /home/dev/.ssh/kiv-agent-auth.pub (ro)",
                "$T/run/nl/kiv-node-runtime -> /home/dev/.local/bin/kiv-node-runtime (ro)",
                "$T/run/nl/kiv-node-runtime -> /home/dev/.local/bin/node (ro)",
                "$T/run/nl/kiv-node-runtime -> /home/dev/.local/bin/npm (ro)",
                "$T/run/nl/kiv-node-runtime -> /home/dev/.local/bin/npx (ro)",
                "$T/run/nl/kiv-node-runtime -> /home/dev/.local/bin/corepack (ro)",
                MISE,
                "$T/op/onepassword-bootstrap -> /run/kiv/onepassword-bootstrap (ro)"}})},
      {"lockdown: staging and --add-dir only, bridges and the Node launcher ignored",
       [this](Config& config, PlanMountInputs& in) {
         // This mount would be valid in an ordinary run. Its absence from the expected list shows
         // that lockdown drops configured mounts.
         config.mounts = {MountSpec{root_ / "work", "/data", "config", MountMode::ro}};
         fs::create_directories(root_ / "extra");
         // The flag at the end of each staging mount decides the mode: false gives "ro", true
         // gives "rw".
         in.lockdown_mounts = {StagingMount{root_ / "stage" / "usr/local/pnpm", "/usr/local/pnpm", false},
                               StagingMount{root_ / "stage" / "home/dev/.pi", "/home/dev/.pi", true}};
         in.add_dirs = {root_ / "extra"};
         // This and the next three settings would add mounts in an ordinary run. They are set to
         // show that lockdown leaves them out.
         in.endpoints.auth_proxy_dir = root_ / "run" / "ap";
         in.endpoints.ssh_auth_sock = root_ / "agent" / "ssh-agent.sock";
         in.node_launcher = root_ / "run" / "nl" / "kiv-node-runtime";
         in.switches.wayland = true;
       },
       AgentKind::pi,
       {"$T/work -> $T/work (rw)", "$T/stage/usr/local/pnpm -> /usr/local/pnpm (ro)",
        "$T/stage/home/dev/.pi -> /home/dev/.pi (rw)", "$T/extra -> $T/extra (rw)"}},
  };
  for (const auto& c : cases) {
    Config saved = config_;
    // The kind of run is taken from the start of the case's name, so renaming a case can change
    // what it tests.
    bool lockdown = c.name.starts_with("lockdown");
    PlanMountInputs in = inputs(c.agent, lockdown);
    c.setup(config_, in);
    auto built = build(in);
    ASSERT_TRUE(built.has_value()) << c.name << ": " << failure(built);
    // Compares the whole list in order, so a surplus, missing or misplaced mount fails.
    EXPECT_EQ(describe(built->mounts), c.expected) << c.name;
    // Undoes the changes made by the case's setup, or they would carry over to the next one.
    config_ = saved;
  }
}

TEST_F(PlanMountsTest, PiWithAClipboardLoadsTheExtension) {
  config_.enabled_agents = {};
  PlanMountInputs in = inputs(AgentKind::pi);
  in.endpoints.clipboard_dir = root_ / "run" / "cb";
  AgentLaunchCommand launch;
  // Arguments are present beforehand to show that the extension's -e pair is added behind them and
  // replaces nothing.
  launch.args = {"--append-system-prompt", "p"};
  auto built = build(in, &launch);
  ASSERT_TRUE(built.has_value()) << failure(built);
  auto lines = describe(built->mounts);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "$T/run/cb/pi-extension -> /run/kiv-clipboard/pi-extension (ro)"),
            1);
  EXPECT_EQ(launch.args, (std::vector<std::string>{"--append-system-prompt", "p", "-e",
                                                   "/run/kiv-clipboard/pi-extension/index.ts"}));

  // A launch command of its own, still empty, so that any argument added for claude would show.
  AgentLaunchCommand claude_launch;
  in.agent = AgentKind::claude;
  auto claude = build(in, &claude_launch);
  ASSERT_TRUE(claude.has_value());
  // The same inputs with claude give exactly one mount fewer than with pi.
  EXPECT_EQ(claude->mounts.size() + 1, built->mounts.size());
  EXPECT_TRUE(claude_launch.args.empty());
}

TEST_F(PlanMountsTest, ConfiguredMountsAreFilteredCreatedOrRefused) {
  // With codex disabled, its agent_mount entry is dropped even though the source directory exists.
  config_.enabled_agents = {AgentKind::claude};
  fs::create_directories(root_ / "codex-home");
  // The first two entries differ only in their source label: the agent_mount one follows the
  // agent's state, the config one stays. The last entry names an absent source, does not ask for
  // creation, and is left out without an error because its final flag is set.
  config_.mounts = {
      MountSpec{root_ / "codex-home", "/home/dev/.codex", "agent_mount", MountMode::rw},
      MountSpec{root_ / "codex-home", "/home/dev/.codex", "config", MountMode::rw},
      MountSpec{root_ / "shots", "/shots", "config", MountMode::rw, MountKind::dir, MountWhen::browser, true},
      MountSpec{root_ / "made" / "deep" / "notes.txt", "/notes.txt", "config", MountMode::ro, MountKind::file,
                MountWhen::always, true},
      MountSpec{root_ / "made-dir", "/made-dir", "config", MountMode::rw, MountKind::dir, MountWhen::always, true},
      MountSpec{root_ / "absent", "/absent", "config", MountMode::ro, MountKind::file, MountWhen::always, false, true},
  };
  GuardRoots roots = GuardRoots::starting_with("/w");
  std::vector<PlanMount> mounts;
  ASSERT_TRUE(add_config(mounts, roots, false).has_value());
  EXPECT_EQ(describe(mounts),
            (std::vector<std::string>{"$T/codex-home -> /home/dev/.codex (rw)",
                                      "$T/made/deep/notes.txt -> /notes.txt (ro)", "$T/made-dir -> /made-dir (rw)"}));
  // The file is created empty together with its missing parent directories, because the entry asks
  // for creation and is of kind file.
  EXPECT_TRUE(fs::is_regular_file(root_ / "made" / "deep" / "notes.txt"));
  EXPECT_EQ(fs::file_size(root_ / "made" / "deep" / "notes.txt"), 0u);
  EXPECT_TRUE(fs::is_directory(root_ / "made-dir"));
  // A browser-only entry that does not apply must not leave a directory behind.
  EXPECT_FALSE(fs::exists(root_ / "shots"));
  // Each mounted path becomes a read root after the starting /w and /tmp. Only the writable ones
  // become write roots, so /notes.txt is missing from the next list.
  EXPECT_EQ(roots.read, (std::vector<std::string>{"/w", "/tmp", "/home/dev/.codex", "/notes.txt", "/made-dir"}));
  EXPECT_EQ(roots.write, (std::vector<std::string>{"/w", "/tmp", "/home/dev/.codex", "/made-dir"}));

  // In browser mode the browser-only mount appears (and is created).
  mounts.clear();
  // `roots` goes on collecting over these calls, which is why only the mounts are compared from
  // here on.
  ASSERT_TRUE(add_config(mounts, roots, true).has_value());
  EXPECT_EQ(describe(mounts)[1], "$T/shots -> /shots (rw)");

  // An existing file is never truncated by `create`.
  test_support::write_text(root_ / "made" / "deep" / "notes.txt", "kept");
  mounts.clear();
  ASSERT_TRUE(add_config(mounts, roots, false).has_value());
  EXPECT_EQ(test_support::read_text(root_ / "made" / "deep" / "notes.txt"), "kept");

  // Neither creation nor the final skip flag is set here, so the absent source stops the plan, and
  // the message gives the entry's label in parentheses.
  config_.mounts.push_back(MountSpec{root_ / "needed", "/needed", "tool:rg:binary", MountMode::ro, MountKind::file});
  auto missing = add_config(mounts, roots, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "required mount source missing: " + (root_ / "needed").string() + " (tool:rg:binary)");
}

TEST_F(PlanMountsTest, MissingAgentHomesAreNamedInOneStopWithBothWaysOn) {
  const std::string r = root_.string();
  // The space and the apostrophe force quoting in the suggested command. The shell form closes the
  // quote, adds an escaped apostrophe and opens it again: 'my home'\''s'.
  const MountSpec gemini{root_ / "my home's/.gemini", "/home/dev/.gemini", "agent_mount", MountMode::rw};
  // A home that is one file is made with touch: mkdir would put a directory where the agent
  // expects its file.
  const MountSpec claude_file{root_ / ".claude.json", "/home/dev/.claude.json", "agent_mount", MountMode::rw,
                              MountKind::file};
  const MountSpec claude{root_ / ".claude", "/home/dev/.claude", "agent_mount", MountMode::rw};
  const MountSpec codex{root_ / ".codex", "/home/dev/.codex", "agent_mount", MountMode::rw};
  // Not an agent home, so its line gives only the label (config), without a command for making it.
  const MountSpec notes{root_ / "notes", "/notes", "config", MountMode::ro};
  // Its creation is requested and would succeed, which lets the loop prove that missing sources
  // are found before anything is made.
  const MountSpec made{root_ / "made", "/made", "config", MountMode::rw, MountKind::dir, MountWhen::always, true};
  struct Case {
    const char* name;
    std::vector<MountSpec> mounts;
    AgentKind run_agent;
    std::string message;
  };
  // One missing source gives the singular heading, several the plural. Claude misses two homes but
  // is named once among the agents that could be disabled, and the run's own agent is not offered
  // there, since the run needs it.
  const Case cases[] = {
      {"the run's own agent: only the way of making it", {gemini}, AgentKind::gemini,
       "required mount source missing:\n  " + r + "/my home's/.gemini (home of gemini); create it with: mkdir -p '" +
           r + "/my home'\\''s/.gemini'"},
      {"another agent's: also the way of disabling it", {claude_file}, AgentKind::shell,
       "required mount source missing:\n  " + r + "/.claude.json (home of claude); create it with: touch " + r +
           "/.claude.json\ncreate them, or take the agents you do not use (claude) out of [sandbox].enabled_agents "
           "with `kiv config`"},
      {"the first run of one agent with every agent enabled", {claude_file, claude, codex, notes, gemini, made},
       AgentKind::gemini,
       "required mount sources missing:\n  " + r + "/.claude.json (home of claude); create it with: touch " + r +
           "/.claude.json\n  " + r + "/.claude (home of claude); create it with: mkdir -p " + r + "/.claude\n  " + r +
           "/.codex (home of codex); create it with: mkdir -p " + r + "/.codex\n  " + r + "/notes (config)\n  " + r +
           "/my home's/.gemini (home of gemini); create it with: mkdir -p '" + r +
           "/my home'\\''s/.gemini'\ncreate them, or take the agents you do not use (claude, codex) out of "
           "[sandbox].enabled_agents with `kiv config`; gemini needs its home, as this run starts it"},
  };
  config_.enabled_agents = {AgentKind::claude, AgentKind::codex, AgentKind::gemini};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.mounts = c.mounts;
    std::vector<PlanMount> mounts;
    GuardRoots roots = GuardRoots::starting_with("/w");
    // The agent of the run decides whether the advice to disable an agent is given for its missing
    // home.
    auto missing = add_config(mounts, roots, false, c.run_agent);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), c.message);
    // Nothing is made before the stop, not even what the configuration asks to create.
    EXPECT_FALSE(fs::exists(root_ / "made"));
  }
}

TEST_F(PlanMountsTest, AgentMountOwners) {
  struct Case {
    std::string container;
    std::string source;
    std::optional<AgentKind> agent;
  };
  // The owner is found from the exact container path and the label "agent_mount" together. A
  // trailing slash or the label "config" therefore gives no owner.
  std::vector<Case> cases = {
      {"/home/dev/.pi", "agent_mount", AgentKind::pi},
      {"/home/dev/.claude", "agent_mount", AgentKind::claude},
      {"/home/dev/.claude.json", "agent_mount", AgentKind::claude},
      {"/home/dev/.codex", "agent_mount", AgentKind::codex},
      {"/home/dev/.gemini", "agent_mount", AgentKind::gemini},
      {"/home/dev/.config/opencode", "agent_mount", AgentKind::opencode},
      {"/home/dev/.codex/", "agent_mount", std::nullopt},
      {"/home/dev/.codex", "config", std::nullopt},
  };
  for (const auto& c : cases) {
    MountSpec item{"/h", c.container, c.source};
    EXPECT_EQ(agent_for_mount_path(item), c.agent) << c.container << " " << c.source;
  }
}

TEST_F(PlanMountsTest, ExtraDirectories) {
  test_support::write_text(root_ / "file.txt", "x");
  struct Case {
    fs::path dir;
    std::string error;  // "" for success
  };
  // The last case is refused although the run itself mounts two directories from below that path:
  // the protection concerns mounts asked for by the user. The relative path is reported just as it
  // was given.
  std::vector<Case> cases = {
      {root_ / "work", ""},
      {root_ / "file.txt",
       "mount source is not a directory: " + (root_ / "file.txt").string() + " (runtime --add-dir mount)"},
      {"no/such/dir", "required mount source missing: no/such/dir (runtime --add-dir mount)"},
      {cache() / "workspace-caches" / "abc",
       "writable mount " + (cache() / "workspace-caches" / "abc").string() + " would expose protected KIV storage " +
           (cache() / "workspace-caches").string() + "; choose a narrower workdir/mount"},
  };
  for (const auto& c : cases) {
    PlanMountInputs in = inputs(AgentKind::shell);
    in.add_dirs = {c.dir};
    auto built = build(in);
    // An empty string stands for success, so both outcomes go through a single comparison.
    EXPECT_EQ(built ? std::string() : failure(built), c.error) << c.dir;
    if (built) {
      // The working directory itself is mounted once already.
      auto lines = describe(built->mounts);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "$T/work -> $T/work (rw)"), 1);
      // Naming the workspace again must not repeat its write root either.
      EXPECT_EQ(built->roots.write, (std::vector<std::string>{(root_ / "work").string(), "/tmp"}));
    }
  }
}

TEST_F(PlanMountsTest, WritableMountsMayNotExposeProgramState) {
  // A run in the directory that holds the cache directory.
  PlanMountInputs in = inputs(AgentKind::shell);
  // The workspace is now a parent of the cache directory. A writable mount is refused when it
  // contains protected storage, not only when it lies inside it.
  in.workspace_host = root_;
  in.workdir = root_.string();
  auto built = build(in);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), (PlanError{PlanError::ProtectedStorage{root_, cache() / "agent-runtimes"}}));

  // A read-only mount of the same place is fine.
  config_.mounts = {MountSpec{cache(), "/cache", "config", MountMode::ro}};
  in = inputs(AgentKind::shell);
  EXPECT_TRUE(build(in).has_value());
  // The source does not exist yet and creation is requested; lying below the protected downloads
  // directory is enough for a refusal.
  config_.mounts = {MountSpec{cache() / "agent-downloads" / "x", "/dl", "config", MountMode::rw, MountKind::dir,
                              MountWhen::always, true}};
  auto downloads = build(in);
  ASSERT_FALSE(downloads.has_value());
  EXPECT_EQ(downloads.error(),
            (PlanError{PlanError::ProtectedStorage{cache() / "agent-downloads" / "x", cache() / "agent-downloads"}}));
}

TEST_F(PlanMountsTest, WritableMountsMayNotExposeTheProgramsConfigurationOrKeys) {
  // HOME is set because the protected .config/kiv directory is found through it, apart from the
  // configuration file in use, which lies elsewhere in this test.
  const HostFacts facts = test_support::fake_host({{"HOME", (root_ / "home").string()}});
  fs::create_directories(root_ / "home/.config/kiv");
  fs::create_directories(root_ / "keys");
  config_.config_path = root_ / "conf/config.toml";
  struct Case {
    fs::path mounted;
    fs::path protected_path;
  };
  // The first, third and fourth mounts contain the protected path, the second lies inside it. The
  // key file and the configuration file are not created, so protection does not depend on their
  // existence.
  const std::vector<Case> cases = {
      {root_ / "home/.config", root_ / "home/.config/kiv"},  // the configuration and the trust store
      {root_ / "home/.config/kiv/sub", root_ / "home/.config/kiv"},
      {root_ / "conf", root_ / "conf/config.toml"},  // the configuration file in use
      {root_ / "keys", root_ / "keys/auth"},
  };
  for (const Case& c : cases) {
    // The source has to exist, or the build would stop at a missing source and not reach the
    // protection check.
    fs::create_directories(c.mounted);
    config_.mounts = {MountSpec{c.mounted, "/m", "config", MountMode::rw}};
    auto built = build(inputs(AgentKind::shell), nullptr, facts);
    ASSERT_FALSE(built.has_value()) << c.mounted;
    // Looks at the kind of error first, so another failure is reported with its text instead of
    // being compared by mistake.
    const auto* refused = std::get_if<PlanError::ProtectedStorage>(&built.error().kind);
    ASSERT_NE(refused, nullptr) << failure(built);
    EXPECT_EQ(refused->protected_dir, c.protected_path) << c.mounted;
    EXPECT_TRUE(failure(built).ends_with("; choose a narrower workdir/mount"));
  }
  // Read-only, they are fine.
  config_.mounts = {MountSpec{root_ / "keys", "/m", "config", MountMode::ro}};
  EXPECT_TRUE(build(inputs(AgentKind::shell), nullptr, facts).has_value());
}

TEST_F(PlanMountsTest, AMountSourceThroughALinkTheSandboxCanWriteIsRefused) {
  fs::create_directories(root_ / "outside/secrets");
  fs::create_directories(root_ / "dotfiles/tool");
  // The user's own link outside every writable mount is fine, and podman gets its target.
  fs::create_directory_symlink(root_ / "dotfiles/tool", root_ / "tool");
  // A source inside the workspace swapped for a link to a directory outside it.
  fs::create_directory_symlink(root_ / "outside/secrets", root_ / "work/data");
  // A source reached through a link planted in another writable mount of the run.
  fs::create_directories(root_ / "shared");
  fs::create_directory_symlink(root_ / "outside", root_ / "shared/hop");

  config_.mounts = {MountSpec{root_ / "tool", "/tool", "config", MountMode::ro}};
  auto fine = build(inputs(AgentKind::shell));
  ASSERT_TRUE(fine.has_value()) << failure(fine);
  auto lines = describe(fine->mounts);
  // The mount list must hold the link's target and not the link. What podman receives is then
  // already resolved.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "$T/dotfiles/tool -> /tool (ro)"), lines.end());

  // Read-only makes no difference here: the link lies in the writable workspace, so code in the
  // sandbox could point it anywhere on the host.
  config_.mounts = {MountSpec{root_ / "work/data", "/data", "[[mount]]", MountMode::ro}};
  auto swapped = build(inputs(AgentKind::shell));
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(failure(swapped), "refusing to mount " + (root_ / "work/data").string() +
                                  " ([[mount]]): it passes through the symbolic link " +
                                  (root_ / "work/data").string() + ", which lies where the sandbox can write");

  // The first entry makes `shared` writable for the run, which is what turns the link `hop` below
  // it into a refusal for the second entry.
  config_.mounts = {MountSpec{root_ / "shared", "/shared", "config", MountMode::rw},
                    MountSpec{root_ / "shared/hop/secrets/new", "/s", "config", MountMode::ro, MountKind::dir,
                              MountWhen::always, true}};
  auto through_other = build(inputs(AgentKind::shell));
  ASSERT_FALSE(through_other.has_value());
  // The error names the link that was passed and not only the configured source, so the user can
  // find it in a longer path.
  EXPECT_EQ(through_other.error(),
            (PlanError{PlanError::MountThroughLink{root_ / "shared/hop/secrets/new", root_ / "shared/hop", "config"}}));
  // Refused before anything was created at the link's target.
  EXPECT_FALSE(fs::exists(root_ / "outside/secrets/new"));
}

TEST_F(PlanMountsTest, CreatedSourcesNeverFollowALink) {
  fs::create_directories(root_ / "made");
  // A dangling link where a file is to be created: nothing is created through it.
  fs::create_symlink(root_ / "elsewhere.txt", root_ / "made/notes.txt");
  // The link's target does not exist, so following it while creating would make elsewhere.txt, a
  // file nobody configured.
  config_.mounts = {MountSpec{root_ / "made/notes.txt", "/notes.txt", "config", MountMode::ro, MountKind::file,
                              MountWhen::always, true}};
  GuardRoots roots = GuardRoots::starting_with("/w");
  std::vector<PlanMount> mounts;
  auto created = add_config(mounts, roots, false);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "failed to create " + (root_ / "made/notes.txt").string() +
                                           ": a symbolic link that leads nowhere stands on the way; refusing to "
                                           "create through it");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.txt"));

  // Missing directories below an existing one are made one by one; podman gets the result.
  config_.mounts = {
      MountSpec{root_ / "made/a/b", "/b", "config", MountMode::rw, MountKind::dir, MountWhen::always, true}};
  mounts.clear();
  ASSERT_TRUE(add_config(mounts, roots, false).has_value());
  EXPECT_EQ(describe(mounts), std::vector<std::string>{"$T/made/a/b -> /b (rw)"});
  // symlink_status does not follow links, so this also proves that the new entry is a directory
  // itself.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "made/a/b")));
}

TEST_F(PlanMountsTest, PathsWithAColonAreRefusedNamingTheEntry) {
  // The directory exists, so the colon is the only thing wrong in the cases that use it.
  fs::create_directories(root_ / "a:b");
  struct Case {
    std::function<void(Config&, PlanMountInputs&)> setup;
    std::string error;
  };
  // Four origins are covered: a configured source, a configured container path, --add-dir and the
  // workspace. Podman separates the parts of a volume with colons, so one inside a path would
  // split it wrongly.
  std::vector<Case> cases = {
      {[this](Config& config, PlanMountInputs&) {
         config.mounts = {MountSpec{root_ / "a:b", "/data", "config", MountMode::ro}};
       },
       "cannot mount " + (root_ / "a:b").string() +
           " at /data (config): podman's volume syntax does not allow ':' in a mount path"},
      {[this](Config& config, PlanMountInputs&) {
         config.mounts = {MountSpec{root_ / "work", "/x:y", "tool:rg:directory", MountMode::ro}};
       },
       "cannot mount " + (root_ / "work").string() +
           " at /x:y (tool:rg:directory): podman's volume syntax does not allow ':' in a mount path"},
      {[this](Config&, PlanMountInputs& in) { in.add_dirs = {root_ / "a:b"}; },
       "cannot mount " + (root_ / "a:b").string() + " at " + (root_ / "a:b").string() +
           " (runtime --add-dir mount): podman's volume syntax does not allow ':' in a mount path"},
      {[this](Config&, PlanMountInputs& in) {
         in.workspace_host = root_ / "a:b";
         in.workdir = (root_ / "a:b").string();
       },
       "cannot mount " + (root_ / "a:b").string() + " at " + (root_ / "a:b").string() +
           " (workspace): podman's volume syntax does not allow ':' in a mount path"},
  };
  for (const auto& c : cases) {
    Config saved = config_;
    PlanMountInputs in = inputs(AgentKind::shell);
    c.setup(config_, in);
    auto built = build(in);
    EXPECT_EQ(failure(built), c.error);
    config_ = saved;
  }
}

// The container runtime passes every mount's source path in one message of at most 64 KiB.
TEST_F(PlanMountsTest, NestedRepositoriesPastWhatTheRuntimeCanPassKeepOnlyHooksAndConfigAndBeyondThatTheRunStops) {
  test_support::make_repository(root_ / "work");
  // Long names, so that a few dozen repositories reach the runtime's limit.
  auto nested = [this](int count) {
    std::vector<fs::path> found;
    for (int n = 0; n < count; ++n) {
      // Each directory name is 203 characters long: 200 letters and a three-digit number, which
      // also keeps the names in the order of creation.
      const fs::path directory = root_ / "work" / fmt::format("{}{:03}", std::string(200, 'r'), n) / ".git";
      fs::create_directories(directory / "hooks");
      write_text(directory / "config", "");
      found.push_back(directory);
    }
    return found;
  };
  auto pinned = [](const PlanMounts& plan, const fs::path& directory) {
    // A git directory counts as fully mounted when it is itself the source of a mount, apart from
    // the mounts of its hooks and config.
    return std::any_of(plan.mounts.begin(), plan.mounts.end(),
                       [&](const PlanMount& mount) { return mount.host == directory; });
  };
  // Four repositories fit completely. Forty pass the limit for full mounts but still have room for
  // hooks and config.
  for (int repositories : {4, 40}) {
    SCOPED_TRACE(repositories);
    PlanMountInputs in = inputs(AgentKind::shell);
    in.git = query_git_repository(root_ / "work");
    in.found_git_directories = nested(repositories);
    auto built = build(in);
    ASSERT_TRUE(built.has_value()) << failure(built);
    // Giving up full mounts must bring the total back under the limit, not merely shorten the
    // list.
    EXPECT_LE(mount_source_bytes(built->mounts), MOUNT_SOURCE_BYTES_LIMIT);
    // As many as fit are fully mounted, the first found first; the rest are named.
    std::vector<fs::path> partly;
    for (const fs::path& directory : in.found_git_directories) {
      if (!pinned(*built, directory)) partly.push_back(directory);
      // Hooks and config stay mounted for each repository, also for those that lost the mount of
      // the directory itself.
      EXPECT_TRUE(pinned(*built, directory / "hooks")) << directory;
      EXPECT_TRUE(pinned(*built, directory / "config")) << directory;
      // The test does not create `modules`, so where it exists the build made it. It must do so
      // exactly for the fully mounted directories and leave the others untouched.
      EXPECT_EQ(fs::exists(directory / "modules"), pinned(*built, directory)) << directory;
    }
    EXPECT_EQ(built->partly_protected_git, partly);
    if (repositories == 4) {
      EXPECT_TRUE(partly.empty());
    } else {
      ASSERT_FALSE(partly.empty());
      EXPECT_LT(partly.size(), in.found_git_directories.size());
      // The partly protected ones are the tail of the found list: space is given out in the order
      // of discovery.
      EXPECT_TRUE(std::equal(partly.begin(), partly.end(), in.found_git_directories.end() - static_cast<std::ptrdiff_t>(partly.size())));
    }
    // The next count reuses the same names, so the workspace starts afresh and no `modules`
    // directory from this pass remains.
    fs::remove_all(root_ / "work");
    test_support::make_repository(root_ / "work");
  }
  PlanMountInputs in = inputs(AgentKind::shell);
  in.git = query_git_repository(root_ / "work");
  // Hooks and config alone need at least 214 bytes of path each, so 150 repositories need over
  // 64,000 bytes, more than the 57338 in the message. The run has to stop instead of leaving some
  // unprotected.
  in.found_git_directories = nested(150);
  const std::string refused = failure(build(in));
  EXPECT_THAT(refused, ::testing::StartsWith("cannot protect " + root_.string() + "/work/"));
  // Naming the last found directory fits the rule that earlier ones are served first.
  EXPECT_THAT(refused, ::testing::HasSubstr(" and " + in.found_git_directories.back().string() + " from the sandbox"));
  EXPECT_THAT(refused, ::testing::EndsWith(
                           " from the sandbox: the workspace holds more git repositories than kiv can give the mounts "
                           "that keep their hooks and configuration read-only (the container runtime passes at most "
                           "57338 bytes of mount source paths with podman's own, and kiv mounts at most 512 git "
                           "directories and 512 \".git\" files); run kiv in a directory with fewer git repositories "
                           "below it"));
  // Those it could protect are not named: only the last ones found.
  EXPECT_THAT(refused, ::testing::Not(::testing::HasSubstr(in.found_git_directories.front().string())));
}

TEST_F(PlanMountsTest, GitDirectoriesInTheOtherWritableMountsAreProtectedWhereTheSandboxSeesThem) {
  // An agent home holding a clone, and a directory given with --add-dir holding a bare
  // repository; a read-only mount's repository is no concern.
  test_support::make_repository(root_ / "home/.agent/plugins/market");
  fs::create_directories(root_ / "extra");
  // A bare repository has no .git directory: hooks and config lie directly in mirror.git, so it
  // has to be recognized by its content.
  test_support::git(root_, {"init", "-q", "--bare", (root_ / "extra/mirror.git").string()});
  test_support::make_repository(root_ / "read-only");
  config_.mounts = {MountSpec{root_ / "home/.agent", "/home/dev/.agent", "agent_mount", MountMode::rw},
                    MountSpec{root_ / "read-only", "/opt/read-only", "config", MountMode::ro}};
  PlanMountInputs in = inputs(AgentKind::shell);
  in.add_dirs = {root_ / "extra"};
  auto built = build(in);
  ASSERT_TRUE(built.has_value()) << failure(built);
  const std::vector<std::string> described = describe(built->mounts);
  // Directories on the way to a repository are mounted one by one and writable, then hooks and
  // config read-only on top. Paths on the right are the container's, which differ from the host's
  // for the agent home but not for --add-dir.
  for (const std::string expected : {
           "$T/home/.agent/plugins -> /home/dev/.agent/plugins (rw)",
           "$T/home/.agent/plugins/market -> /home/dev/.agent/plugins/market (rw)",
           "$T/home/.agent/plugins/market/.git -> /home/dev/.agent/plugins/market/.git (rw)",
           "$T/home/.agent/plugins/market/.git/hooks -> /home/dev/.agent/plugins/market/.git/hooks (ro)",
           "$T/home/.agent/plugins/market/.git/config -> /home/dev/.agent/plugins/market/.git/config (ro)",
           "$T/extra/mirror.git -> $T/extra/mirror.git (rw)",
           "$T/extra/mirror.git/hooks -> $T/extra/mirror.git/hooks (ro)",
           "$T/extra/mirror.git/config -> $T/extra/mirror.git/config (ro)",
       }) {
    EXPECT_THAT(described, ::testing::Contains(expected));
  }
  for (const std::string& line : described) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("read-only/.git")));
  // After the mount that shows them, and watched as the workspace's are.
  const auto position = [&](const std::string& line) { return std::find(described.begin(), described.end(), line); };
  // The mount of the agent home must come before the protecting ones inside it, or it would cover
  // them.
  EXPECT_LT(position("$T/home/.agent -> /home/dev/.agent (rw)"),
            position("$T/home/.agent/plugins/market/.git/config -> /home/dev/.agent/plugins/market/.git/config (ro)"));
  std::vector<fs::path> watched;
  for (const GitMetadataWatch::Directory& directory : built->git_metadata->directories) watched.push_back(directory.path);
  // The watch list holds host paths. A superset is enough here, since the list may hold other
  // directories too.
  EXPECT_THAT(watched, ::testing::IsSupersetOf({root_ / "home/.agent/plugins/market/.git", root_ / "extra/mirror.git"}));
}

TEST_F(PlanMountsTest, WaylandSocketIsPassedThroughOnlyWhenItIsASocket) {
  fs::path runtime = root_ / "xdg";
  fs::create_directories(runtime);
  // A real socket is needed because detection looks at the file type. Binding creates the file;
  // nothing has to listen on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (runtime / "wayland-1").string();
  // sun_path is a small fixed array. The strict comparison leaves one byte for the terminating
  // zero, which the value-initialized address already holds.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  test_support::write_text(runtime / "plain", "");

  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<WaylandSocket> expected;
  };
  // In order: a socket, an ordinary file, a name that does not exist, an empty display name, and
  // no runtime directory. Only the first yields a socket.
  std::vector<Case> cases = {
      {{{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", "wayland-1"}},
       WaylandSocket{runtime / "wayland-1", "wayland-1"}},
      {{{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", "plain"}}, std::nullopt},
      {{{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", "wayland-9"}}, std::nullopt},
      {{{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", ""}}, std::nullopt},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_wayland_socket(test_support::fake_host(c.environment)), c.expected);

  PlanMountInputs in = inputs(AgentKind::shell);
  in.switches.wayland = true;
  // The switch alone is not enough; the build finds the socket through the host's variables, so
  // the matching environment is passed in.
  auto built = build(in, nullptr, test_support::fake_host(cases[0].environment));
  ASSERT_TRUE(built.has_value()) << failure(built);
  EXPECT_EQ(built->wayland, cases[0].expected);
  auto lines = describe(built->mounts);
  // In the container the socket lies in /tmp under its own name, which fits the XDG_RUNTIME_DIR of
  // /tmp that the environment for a Wayland run sets.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "$T/xdg/wayland-1 -> /tmp/wayland-1 (ro)"), 1);
  ::close(fd);
}

TEST_F(PlanMountsTest, MountPointsInsideAWritableMountAreMadeByTheUserBeforehand) {
  const fs::path work = root_ / "work";
  fs::create_directories(root_ / "data");
  test_support::write_text(root_ / "tool", "");
  fs::create_directories(root_ / "home");
  // A directory deep inside the workspace, a file inside a writable home, and one inside a
  // read-only mount (podman creates nothing there).
  std::vector<PlanMount> mounts = {
      {work, "/home/u/work", MountMode::rw, "workspace"},
      {root_ / "home", "/home/dev/.tool", MountMode::rw, "config"},
      {root_ / "data", "/home/u/work/deep/data", MountMode::ro, "config"},
      {root_ / "tool", "/home/dev/.tool/bin/tool", MountMode::ro, "config"},
      {root_ / "data", "/opt/readonly", MountMode::ro, "config"},
      {root_ / "tool", "/opt/readonly/tool", MountMode::ro, "config"},
  };
  // A container path inside a writable mount is mapped back to the host: /home/u/work/deep/data
  // lies below /home/u/work, so its mount point is work/deep/data.
  ASSERT_TRUE(create_nested_mount_points(mounts).has_value());
  EXPECT_TRUE(fs::is_directory(work / "deep" / "data"));
  // The mount point takes the kind of its source: `tool` is a file, so a file is made, along with
  // the missing `bin` directory.
  EXPECT_TRUE(fs::is_regular_file(root_ / "home" / "bin" / "tool"));
  // /opt/readonly/tool lies in a read-only mount of `data`, so `data` must stay empty.
  EXPECT_TRUE(fs::is_empty(root_ / "data"));
  struct stat status {};
  ASSERT_EQ(::stat((work / "deep").c_str(), &status), 0);
  // The directory in between belongs to the user who runs the program, so it can be removed
  // without other rights.
  EXPECT_EQ(status.st_uid, geteuid());

  // A link on the way, which the sandbox may have put there, is not created through.
  fs::remove_all(work / "deep");
  // `deep` now leads out of the workspace. Creating deep/data through it would write into
  // `elsewhere`, which the last check expects to be empty.
  fs::create_directory_symlink(root_ / "elsewhere", work / "deep");
  fs::create_directories(root_ / "elsewhere");
  auto refused = create_nested_mount_points(mounts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "cannot prepare the mount point of /home/u/work/deep/data at " +
                                           (work / "deep" / "data").string() +
                                           ", inside another writable mount: a symbolic link stands on the way");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

}  // namespace
}  // namespace kiv
