/*
 * Builds run plans with build_run_plan against a real temporary home directory and a real git
 * repository, then compares the container settings, mounts, environment and entry script with
 * expected values. The fixture parses one shared configuration and fixes the clock, process id and
 * host environment, so results repeat from run to run. A typical test fills RunPlanOptions, calls
 * the fixture's build(), which adds the current git state of the "feature" worktree, and inspects
 * the returned plan. Directories appear on disk as a side effect of building, so checks that
 * something was not created depend on their place in the test. Refusals are compared by their full
 * message text.
 */
#include "plan/build.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/load.h"
#include "plan/build_workdir.h"
#include "plan/entry_script.h"
#include "support/git_repo.h"
#include "support/sandbox_toml.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<EnvPair>;

// Plain keys must stay above the first [[mount]] header, because TOML assigns a key to the latest
// table header before it. The fixture creates ~/.pi but neither ~/.codex nor ~/notes: the Pi test
// expects no mount for ~/.codex, and expects ~/notes to be made because its mount says create =
// true.
const std::string CONFIG_TEXT = test_support::sandbox_toml({.auth_key = "~/.ssh/kiv-auth", .sign_key = "~/.ssh/kiv-sign"}) +
                                R"(container_boot_dirs = ["/home/dev/.config/app dir"]
passthrough_env = ["LANG"]
enabled_agents = ["pi", "claude"]
extra_dnf_packages = ["git", "ripgrep"]

[[mount]]
host = "~/notes"
container = "/home/dev/notes"
mode = "rw"
create = true

[[agent_mount]]
host = "~/.pi"
container = "/home/dev/.pi"

[[agent_mount]]
host = "~/.codex"
container = "/home/dev/.codex"

[browser]
enabled = true
command = "chromium"
profile_dir = "~/.cache/kiv/browser"
debug_port = 9333
pi_skill_path = "/home/dev/.pi/skills/browser"
)";

// A constant clock and process id make the container name suffix reproducible: the Pi test feeds
// the same two values to container_name_suffix and expects the same name back.
const std::chrono::system_clock::time_point FIXED_TIME =
    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
constexpr std::uint32_t FIXED_PID = 4242;

/// A temporary HOME with the configuration's paths, a repository "main" and its linked
/// worktree "feature", both outside HOME.
class RunPlanTest : public ::testing::Test {
 protected:
  // The root is made canonical because the expectations are string comparisons. If the temporary
  // directory were reached through a symbolic link, paths reported in resolved form would not
  // start with root_, and describe() would leave them unshortened.
  RunPlanTest() : root_(fs::canonical(temp_.path())), home_(root_ / "home") {
    fs::create_directories(home_ / ".pi");
    test_support::write_text(home_ / ".ssh" / "kiv-auth.pub", "ssh-ed25519 AAAA auth\n");
    test_support::write_text(home_ / ".ssh" / "kiv-sign.pub", "ssh-ed25519 AAAA sign\n");
    test_support::make_repository(main());
    // The path is relative to the main repository, so the worktree lands in root_/src/feature,
    // which is what feature() returns. Git also writes main/.git/worktrees/feature, the
    // per-worktree directory that the mount lists below name.
    test_support::git(main(), {"worktree", "add", "-q", "../feature"});

    // "~" in the configuration must expand to the temporary home, not to that of the user running
    // the tests, hence a host with its own HOME. The object is local, so its lambda holding "this"
    // does not outlive the constructor.
    ExpansionHost host;
    host.facts = test_support::fake_host({{"HOME", home_.string()}});
    host.current_dir = [this]() -> Result<fs::path> { return feature(); };
    auto parsed = parse_config_text(CONFIG_TEXT, home_ / ".config" / "kiv" / "config.toml", host);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display());
    // EXPECT_TRUE records a failure but carries on, so the result is tested again before it is
    // dereferenced. After a parse failure config_ keeps its default value.
    if (parsed) config_ = std::move(*parsed);

    // These facts serve plan building, apart from the host used for parsing. LANG is set here
    // because passthrough_env names it, and its value must turn up in the environment file
    // entries.
    facts_ = test_support::fake_host({{"LANG", "C.UTF-8"}, {"HOME", home_.string()}});
    facts_.now = [] { return FIXED_TIME; };
    facts_.process_id = FIXED_PID;
  }

  fs::path main() const { return root_ / "src" / "main"; }
  fs::path feature() const { return root_ / "src" / "feature"; }
  fs::path cache() const { return home_ / ".cache" / "kiv"; }

  // The repository is queried on each call, not once in the constructor, so a test can rewrite
  // feature()/.git first and have the plan see the change. Options are taken by value, which
  // leaves the caller's copy without the git data.
  std::expected<RunPlan, PlanError> build(AgentKind agent, RunPlanOptions options) {
    options.git = query_git_repository(feature());
    return build_run_plan(config_, feature(), agent, options, facts_);
  }

  /// The one workspace cache directory of the feature worktree.
  fs::path workspace_cache() const {
    // The directory's name is not predicted but read from disk, so a plan that creates caches must
    // have been built first: directory_iterator throws when workspace-caches does not exist. The
    // empty path covers the case of no entries, since EXPECT_EQ does not stop the function.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(cache() / "workspace-caches")) entries.push_back(entry.path());
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : entries.front();
  }

  // Turns mounts into lines that can be compared as text, in plan order. The random root becomes
  // "$T" on both sides: with root_ /tmp/abc, a writable mount of /tmp/abc/src/feature onto itself
  // reads "$T/src/feature -> $T/src/feature (rw)". Container paths outside the root, such as
  // /opt/kiv/mise, stay as they are.
  std::vector<std::string> describe(const std::vector<PlanMount>& mounts) const {
    auto shorten = [this](const std::string& path) {
      return path.starts_with(root_.string()) ? "$T" + path.substr(root_.string().size()) : path;
    };
    std::vector<std::string> lines;
    for (const auto& mount : mounts) {
      lines.push_back(fmt::format("{} -> {} ({})", shorten(mount.host.string()), shorten(mount.container),
                                  mount.mode == MountMode::rw ? "rw" : "ro"));
    }
    return lines;
  }

  // Unlike the lambda in describe(), this cuts the prefix without checking for it, so the path
  // must lie under root_.
  std::string shorten_cache(const fs::path& path) const { return "$T" + path.string().substr(root_.string().size()); }

  // Returns the first match, so it cannot reveal a duplicate name. Tests that care about repeated
  // names count the entries or look at the end of the list as well.
  static std::optional<std::string> value_of(const Env& env, std::string_view name) {
    for (const auto& [key, value] : env) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  // Declaration order matters here: members are initialised from top to bottom, and root_ is
  // computed from temp_, then home_ from root_. It also means temp_ is destroyed last.
  test_support::TempDir temp_;
  fs::path root_;
  fs::path home_;
  Config config_;
  HostFacts facts_;
};

// The broadest case: browser, clipboard, secrets and an assignment together, with no runtime
// generation published beforehand. It pins the complete mount list, while the later tests mostly
// check what differs from it.
TEST_F(RunPlanTest, PiInALinkedWorktree) {
  RunPlanOptions options;
  options.endpoints.clipboard_dir = root_ / "run" / "kiv-clipboard-1";
  options.clipboard_mode = ClipboardMode::read;
  options.switches.browser = true;
  // The two secrets fare differently: GH_TOKEN reaches the environment file, while
  // OP_SERVICE_ACCOUNT_TOKEN must be left out, which the exact comparison of env_file_entries
  // below proves.
  options.secrets = {{"GH_TOKEN", "gh-secret"}, {"OP_SERVICE_ACCOUNT_TOKEN", "op"}};
  options.env_assignments = {{"FOO", "1"}};
  auto plan = build(AgentKind::pi, options);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();

  EXPECT_EQ(plan->image, "localhost/kiv-test:latest");
  EXPECT_EQ(plan->containerfile, home_ / ".config" / "kiv" / "Containerfile");
  EXPECT_EQ(plan->extra_dnf_packages, (std::vector<std::string>{"git", "ripgrep"}));
  EXPECT_EQ(plan->tool_downloads, config_.tool_downloads);
  // The slug comes from the main repository although the plan runs in the linked worktree, so
  // containers of both share a readable name part.
  EXPECT_EQ(plan->container_name, "kiv-" + workspace_slug(main()) + "-" + container_name_suffix(FIXED_TIME, FIXED_PID));
  EXPECT_EQ(plan->workspace_host, feature());
  EXPECT_EQ(plan->workdir, feature().string());
  EXPECT_EQ(plan->container_boot_dirs, (std::vector<std::string>{"/home/dev/.config/app dir"}));
  EXPECT_EQ(plan->security, default_podman_security());
  // Browser mode is what opens host loopback here. The same configuration without the switch, or
  // with it under lockdown, gives allow_host_loopback=false in the tests below.
  EXPECT_EQ(plan->network, "slirp4netns:allow_host_loopback=true");
  EXPECT_EQ(plan->op_payload_count, 0u);
  EXPECT_EQ(plan->op_bootstrap_container_path, std::nullopt);
  ASSERT_NE(plan->runtime_lease, nullptr);
  EXPECT_EQ(plan->runtime_lease->root(), cache());  // no generation published: the legacy layout

  // Read after build(), because building the plan is what creates this directory.
  const std::string ws = shorten_cache(workspace_cache());
  // Order is part of the expectation, and the root test relies on it by indexing entries 4 to 6.
  // Nested paths follow the mount that contains them: the common .git is writable, then its hooks
  // and config are listed again as read-only, as are the worktree's commondir and gitdir files.
  // Without those later entries they would be writable through their parent.
  EXPECT_EQ(describe(plan->mounts), (std::vector<std::string>{
                                        "$T/src/feature -> $T/src/feature (rw)",
                                        "$T/home/.config/kiv/gitconfig -> /home/dev/.config/kiv/gitconfig (ro)",
                                        ws + "/pnpm-store -> /var/cache/kiv/pnpm/store (rw)",
                                        ws + "/pnpm-cache -> /var/cache/kiv/pnpm/cache (rw)",
                                        "$T/home/.cache/kiv/pnpm-home -> /usr/local/pnpm (rw)",
                                        "$T/home/.cache/kiv/claude-install -> /opt/claude-home (rw)",
                                        "$T/home/.cache/kiv/cargo-home -> /home/dev/.cargo (rw)",
                                        "$T/home/.cache/kiv/go-path -> /home/dev/go (rw)",
                                        "$T/home/.cache/kiv/go-build -> /home/dev/.cache/go-build (rw)",
                                        "$T/home/.cache/kiv/sccache -> /home/dev/.cache/sccache (rw)",
                                        "$T/home/.cache/kiv/cachepot -> /home/dev/.cache/cachepot (rw)",
                                        "$T/home/.cache/kiv/kiv-hooks -> /home/dev/.config/kiv/hooks (rw)",
                                        "$T/home/.cache/kiv/npm-global -> /home/dev/.npm-global (rw)",
                                        "$T/src/main/.git -> $T/src/main/.git (rw)",
                                        "$T/src/main/.git/worktrees/feature -> $T/src/main/.git/worktrees/feature (rw)",
                                        "$T/src/feature/.git -> $T/src/feature/.git (ro)",
      "$T/src/main/.git/modules -> $T/src/main/.git/modules (ro)",
                                        "$T/src/main/.git/worktrees -> $T/src/main/.git/worktrees (rw)",
                                        "$T/src/main/.git/hooks -> $T/src/main/.git/hooks (ro)",
                                        "$T/src/main/.git/config -> $T/src/main/.git/config (ro)",
                                        "$T/src/main/.git/worktrees/feature/commondir -> "
                                        "$T/src/main/.git/worktrees/feature/commondir (ro)",
                                        "$T/src/main/.git/worktrees/feature/gitdir -> "
                                        "$T/src/main/.git/worktrees/feature/gitdir (ro)",
                                        "$T/home/notes -> /home/dev/notes (rw)",
                                        "$T/home/.pi -> /home/dev/.pi (rw)",
                                        "$T/run/kiv-clipboard-1 -> /run/kiv-clipboard (rw)",
                                        "$T/run/kiv-clipboard-1/clipboard-shim -> /home/dev/.local/bin/wl-paste (ro)",
                                        "$T/run/kiv-clipboard-1/clipboard-shim -> /home/dev/.local/bin/wl-copy (ro)",
                                        "$T/run/kiv-clipboard-1/pi-extension -> /run/kiv-clipboard/pi-extension (ro)",
                                        "$T/home/.ssh/kiv-auth.pub -> /home/dev/.ssh/kiv-agent-auth.pub (ro)",
                                        "$T/home/.ssh/kiv-sign.pub -> /home/dev/.ssh/kiv-agent-signing.pub (ro)",
                                        "$T/home/.cache/kiv/mise -> /opt/kiv/mise (ro)",
                                    }));
  EXPECT_TRUE(fs::is_directory(home_ / "notes"));
  // Mount sources are created while planning, and a volume of an agent that is not enabled is not:
  // the configuration lists pi and claude, so codex-install must be absent.
  for (std::string_view volume : {"pnpm-home", "claude-install", "kiv-hooks", "npm-global", "mise"}) {
    EXPECT_TRUE(fs::is_directory(cache() / volume)) << volume;
  }
  EXPECT_FALSE(fs::exists(cache() / "codex-install"));

  const std::string workdir = feature().string();
  const std::string git_common = (main() / ".git").string();
  const std::string git_dir = (main() / ".git" / "worktrees" / "feature").string();
  // The guard roots use container paths and follow the mount modes. /opt/kiv/mise is mounted
  // read-only, so it stands among the read roots and is missing from the write roots. The
  // workspace and both git directories are in the two lists.
  EXPECT_EQ(plan->env.guard_read_roots_json,
            fmt::format(R"(["/home/dev/.pi","/home/dev/notes","/opt/kiv/mise","/tmp","{}","{}","{}"])", workdir,
                        git_common, git_dir));
  EXPECT_EQ(plan->env.guard_write_roots_json,
            fmt::format(R"(["/home/dev/.pi","/home/dev/notes","/tmp","{}","{}","{}"])", workdir, git_common, git_dir));

  const Env& env = plan->env.env;
  ASSERT_GE(env.size(), 2u);
  // A user assignment such as FOO=1 travels in the environment file and not in the plan's own
  // variables, so it is looked for in both places.
  EXPECT_EQ(value_of(env, "FOO"), std::nullopt);
  // The two node launcher variables close the list for Pi. In the root test for claude two more
  // entries follow them, so positions are counted from the end.
  EXPECT_EQ(env[env.size() - 2], (EnvPair{"KIV_NODE_WORKSPACE_ROOT", workdir}));
  EXPECT_EQ(env.back(), (EnvPair{"KIV_NODE_CONFIG_PATH", (home_ / ".config/kiv/config.toml").string()}));
  EXPECT_EQ(value_of(env, "KIV_CLIPBOARD_MODE"), "read");
  EXPECT_EQ(value_of(env, "SSH_AUTH_SOCK"), "/ssh-agent");
  EXPECT_EQ(value_of(env, "DISABLE_AUTOUPDATER"), std::nullopt);
  // The order is secrets, then passthrough variables, then assignments: GH_TOKEN from
  // options.secrets, LANG from the host facts, FOO from env_assignments.
  EXPECT_EQ(plan->env.env_file_entries, (Env{{"GH_TOKEN", "gh-secret"}, {"LANG", "C.UTF-8"}, {"FOO", "1"}}));

  // The entry script is built from the launch command with the clipboard extension appended.
  EntryScriptInputs expected;
  expected.boot_dirs = {"/home/dev/.config/app dir"};
  // The expected script is assembled from the same building blocks, which checks that the plan
  // hands over the right inputs. The literal fragments searched for afterwards check the resulting
  // text independently of those functions.
  expected.launch = build_agent_launch_command(AgentKind::pi, "/home/dev/.pi/skills/browser", true, false, false);
  expected.launch.args.push_back("-e");
  expected.launch.args.push_back("/run/kiv-clipboard/pi-extension/index.ts");
  expected.browser_enabled = true;
  expected.browser_debug_port = 9333;
  expected.switches.browser = true;
  EXPECT_EQ(plan->entry_script, build_entry_script(expected));
  // The skill follows the clipboard extension because build_entry_script adds it after the launch
  // arguments, and "$@" comes last so that the user's own arguments are appended to the command.
  EXPECT_NE(plan->entry_script.find(
                " -e /run/kiv-clipboard/pi-extension/index.ts --skill /home/dev/.pi/skills/browser \"$@\""),
            std::string::npos);
  EXPECT_NE(plan->entry_script.find("exec env KIV_NODE_AGENT_BOOTSTRAP=1 /usr/local/pnpm/bin/pi -e "),
            std::string::npos);
}

// Covers the published layout: agent programs come from a generation directory and are mounted
// read-only, where the earlier test has the same volumes writable from the cache itself.
TEST_F(RunPlanTest, ClaudeOnAPublishedGenerationAsRoot) {
  {
    // The inner block destroys the update object before the plan is built, so the plan takes its
    // lease after the update has ended.
    auto update = begin_runtime_update(cache());
    ASSERT_TRUE(update.has_value()) << update.error().message;
    ASSERT_TRUE(promote_runtime_generation(*update).has_value());
  }
  RunPlanOptions options;
  options.switches.root = true;
  options.endpoints.ssh_auth_sock = root_ / "agent" / "ssh-agent.sock";
  // Both names are chosen to compete with settings the sandbox cares about. The user's values may
  // go to the environment file, but must not replace the plan's own entries.
  options.env_assignments = {{"DISABLE_AUTOUPDATER", "0"}, {"PATH", "/x"}};
  auto plan = build(AgentKind::claude, options);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();

  const fs::path generation = plan->runtime_lease->root();
  EXPECT_NE(generation, cache());
  // The parent is compared in canonical form, so the check holds when the cache is reached through
  // a link. The generation's own name is not predicted.
  EXPECT_EQ(generation.parent_path(), fs::canonical(cache() / "agent-runtimes"));
  EXPECT_EQ(plan->security, root_podman_security());
  EXPECT_EQ(plan->network, "slirp4netns:allow_host_loopback=false");

  auto lines = describe(plan->mounts);
  const std::string gen = shorten_cache(generation);
  // Indexes follow the mount order of the Pi test: workspace, gitconfig and two pnpm caches take 0
  // to 3. Only the agent volumes move to the generation; cargo-home at index 6 is still shared
  // from the cache and writable.
  EXPECT_EQ(lines[4], gen + "/pnpm-home -> /usr/local/pnpm (ro)");
  EXPECT_EQ(lines[5], gen + "/claude-install -> /opt/claude-home (ro)");
  EXPECT_EQ(lines[6], "$T/home/.cache/kiv/cargo-home -> /home/dev/.cargo (rw)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "$T/agent/ssh-agent.sock -> /ssh-agent (rw)"), 1);

  const Env& env = plan->env.env;
  EXPECT_EQ(value_of(env, "PATH"), std::nullopt);
  // Podman's "-e" words win over the environment file: auto-updates stay off.
  EXPECT_EQ(plan->env.env_file_entries, (Env{{"LANG", "C.UTF-8"}, {"DISABLE_AUTOUPDATER", "0"}, {"PATH", "/x"}}));
  ASSERT_GE(env.size(), 4u);
  EXPECT_EQ(env[env.size() - 4].first, "KIV_NODE_WORKSPACE_ROOT");
  EXPECT_EQ(env[env.size() - 3].first, "KIV_NODE_CONFIG_PATH");
  // Auto-update settings come after the node variables. The count that follows is needed because a
  // second DISABLE_AUTOUPDATER with the user's "0" further up would not show in a look at the last
  // entries.
  EXPECT_EQ(env[env.size() - 2], (EnvPair{"DISABLE_AUTOUPDATER", "1"}));
  EXPECT_EQ(env.back(), (EnvPair{"OPENCODE_DISABLE_AUTOUPDATE", "true"}));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const EnvPair& p) { return p.first == "DISABLE_AUTOUPDATER"; }),
            1);
  EXPECT_NE(plan->entry_script.find("exec claude --dangerously-skip-permissions --settings"), std::string::npos);
  EXPECT_NE(plan->entry_script.find("'You have root access."), std::string::npos);
}

TEST_F(RunPlanTest, ShellWithYoloAndAClipboardModeButNoBridge) {
  RunPlanOptions options;
  options.switches.guards = false;
  options.clipboard_mode = ClipboardMode::readwrite;  // the bridge did not start
  options.switches.tmux = true;
  auto plan = build(AgentKind::shell, options);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // A clipboard mode alone must not announce a clipboard: with no clipboard_dir in the endpoints,
  // none of the variables with this prefix may be set.
  for (const auto& [name, value] : plan->env.env) EXPECT_FALSE(name.starts_with("KIV_CLIPBOARD")) << name;
  // Switching guards off is passed on as a variable, so that code inside the container can tell.
  EXPECT_EQ(value_of(plan->env.env, "KIV_GUARD_YOLO"), "1");
  EXPECT_EQ(plan->network, "slirp4netns:allow_host_loopback=false");
  EXPECT_NE(plan->entry_script.find("exec tmux new-session -A -s kiv /tmp/kiv-run-in-tmux.sh \"$@\""),
            std::string::npos);
  // The configured boot directory contains a space, so it must be one quoted word; unquoted, mkdir
  // would create two directories.
  EXPECT_NE(plan->entry_script.find("mkdir -p '/home/dev/.config/app dir' /home/dev/.local/share/opencode"),
            std::string::npos);
}

// Lockdown overrides what the user asked for: browser, bridges and secrets are supplied on purpose
// and must leave no trace in the plan. The workspace, its git paths and the given staging mounts
// remain.
TEST_F(RunPlanTest, LockdownLeasesButCreatesNoCaches) {
  RunPlanOptions options;
  options.switches.lockdown = true;
  options.switches.browser = true;  // ignored, as are the bridges
  options.endpoints.auth_proxy_dir = root_ / "run" / "ap";
  options.endpoints.ssh_auth_sock = root_ / "agent" / "ssh-agent.sock";
  options.secrets = {{"GH_TOKEN", "gh"}};
  // The final false makes this mount read-only, as the "(ro)" on the last expected line shows. It
  // supplies the pnpm programs that otherwise come from a cache volume.
  options.lockdown_mounts = {StagingMount{root_ / "stage" / "usr/local/pnpm", "/usr/local/pnpm", false}};
  auto plan = build(AgentKind::pi, options);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();

  EXPECT_EQ(plan->security, lockdown_podman_security());
  EXPECT_EQ(plan->network, "slirp4netns:allow_host_loopback=false");
  // Compared with the ordinary list, the gitconfig, caches, configured mounts, agent directory and
  // public keys are gone, while the read-only entries inside the writable .git are kept.
  EXPECT_EQ(
      describe(plan->mounts),
      (std::vector<std::string>{"$T/src/feature -> $T/src/feature (rw)", "$T/src/main/.git -> $T/src/main/.git (rw)",
                                "$T/src/main/.git/worktrees/feature -> $T/src/main/.git/worktrees/feature (rw)",
                                "$T/src/feature/.git -> $T/src/feature/.git (ro)",
      "$T/src/main/.git/modules -> $T/src/main/.git/modules (ro)",
                                "$T/src/main/.git/worktrees -> $T/src/main/.git/worktrees (rw)",
                                "$T/src/main/.git/hooks -> $T/src/main/.git/hooks (ro)",
                                "$T/src/main/.git/config -> $T/src/main/.git/config (ro)",
                                "$T/src/main/.git/worktrees/feature/commondir -> "
                                "$T/src/main/.git/worktrees/feature/commondir (ro)",
                                "$T/src/main/.git/worktrees/feature/gitdir -> "
                                "$T/src/main/.git/worktrees/feature/gitdir (ro)",
                                "$T/stage/usr/local/pnpm -> /usr/local/pnpm (ro)"}));
  // Absence on disk is checked too, since a plan could omit a mount and still have created its
  // source directory.
  EXPECT_FALSE(fs::exists(cache() / "workspace-caches"));
  EXPECT_FALSE(fs::exists(cache() / "mise"));
  EXPECT_FALSE(fs::exists(cache() / "cargo-home"));
  EXPECT_EQ(value_of(plan->env.env, "KIV_LOCKDOWN"), "1");
  EXPECT_EQ(value_of(plan->env.env, "SSH_AUTH_SOCK"), std::nullopt);
  EXPECT_EQ(value_of(plan->env.env, "KIV_NODE_WORKSPACE_ROOT"), std::nullopt);
  EXPECT_TRUE(plan->env.env_file_entries.empty());
  EXPECT_TRUE(plan->env.passthrough_names.empty());

  // The generation stays leased while the plan lives.
  const fs::path lease_file = cache() / "agent-runtimes" / "legacy.lease";
  // A second open gives a separate open file description, and flock treats it as a different
  // holder even within one process. That is why the test can observe the plan's lock without
  // starting another process.
  int fd = ::open(lease_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB turns waiting into an immediate failure. Without it this call would block for good,
  // because the plan that holds the lease lives in the same thread.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Assigning an error destroys the RunPlan inside the expected object, and its lease with it. The
  // same lock attempt must then succeed.
  plan = std::unexpected(PlanError{PlanError::PayloadsWithoutBootstrap{}});
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(RunPlanTest, BootstrapOptionsAreCheckedFirst) {
  test_support::write_text(root_ / "op" / "onepassword-bootstrap", "#!/bin/sh\n", 0755);
  const std::string right = "/run/kiv/onepassword-bootstrap";
  struct Case {
    std::size_t payloads;
    std::optional<std::string> container;
    std::optional<fs::path> host;
    std::string error;  // "" for accepted
  };
  // The cases also fix the order of the checks. With two payloads and no paths at all, the
  // complaint is about the container path, and only a correct container path leads on to the
  // missing host path. The directory root_/op counts as a missing asset, so existence alone is not
  // enough. With zero payloads, either path by itself is an error.
  std::vector<Case> cases = {
      {2, "/run/other", root_ / "op" / "onepassword-bootstrap",
       "payload bootstrap path must use the KIV runtime mount"},
      {2, std::nullopt, std::nullopt, "payload bootstrap path must use the KIV runtime mount"},
      {2, right, std::nullopt, "payload descriptors require a bootstrap path"},
      {2, right, root_ / "op", "payload bootstrap asset is missing: " + (root_ / "op").string()},
      {0, right, std::nullopt, "bootstrap path requires payload descriptors"},
      {0, std::nullopt, root_ / "op" / "onepassword-bootstrap", "bootstrap path requires payload descriptors"},
      {2, right, root_ / "op" / "onepassword-bootstrap", ""},
      {0, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    RunPlanOptions options;
    options.op_payload_count = c.payloads;
    options.op_bootstrap_container_path = c.container;
    options.endpoints.op_bootstrap_host_path = c.host;
    // Acceptance is mapped to an empty string, so one comparison covers both outcomes.
    auto checked = check_bootstrap_options(options);
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error) << c.payloads;
  }

  // A refused plan creates nothing.
  RunPlanOptions wrong;
  wrong.op_payload_count = 2;
  wrong.op_bootstrap_container_path = "/tmp/bootstrap";
  EXPECT_FALSE(build(AgentKind::claude, wrong).has_value());
  // This has to come before the accepted plan below, which creates the cache directory. It also
  // shows that the refusal happens before the first directory is made.
  EXPECT_FALSE(fs::exists(cache()));

  RunPlanOptions payloads;
  payloads.op_payload_count = 2;
  payloads.op_bootstrap_container_path = right;
  payloads.endpoints.op_bootstrap_host_path = root_ / "op" / "onepassword-bootstrap";
  auto plan = build(AgentKind::claude, payloads);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // The bootstrap program is mounted last and read-only, at the container path that the entry
  // script then executes.
  EXPECT_EQ(describe(plan->mounts).back(), "$T/op/onepassword-bootstrap -> /run/kiv/onepassword-bootstrap (ro)");
  EXPECT_EQ(plan->op_payload_count, 2u);
  EXPECT_EQ(plan->op_bootstrap_container_path, right);
  EXPECT_NE(plan->entry_script.find("exec /run/kiv/onepassword-bootstrap --fd-count 2 -- claude"), std::string::npos);
}

TEST_F(RunPlanTest, RunInTheHomeThatHoldsTheCacheIsRefused) {
  // Without the configured mounts the workspace is the mount left to object to, so the message
  // must name the home directory itself.
  config_.mounts.clear();
  // Calls build_run_plan directly because build() is tied to the feature worktree. The home
  // directory contains .cache/kiv, so mounting it writable would hand the agent-runtimes directory
  // to the container.
  auto plan = build_run_plan(config_, home_, AgentKind::shell, RunPlanOptions{}, facts_);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().display(), "writable mount " + home_.string() + " would expose protected KIV storage " +
                                        (cache() / "agent-runtimes").string() + "; choose a narrower workdir/mount");
}

TEST_F(RunPlanTest, AWorktreePointedAtAnotherRepositoryStopsBeforeTouchingIt) {
  // The sandbox rewrote the worktree's ".git" to name a repository of the user's elsewhere.
  fs::path other = root_ / "other";
  test_support::make_repository(other);
  fs::remove(feature() / ".git");
  // In a linked worktree .git is a file whose "gitdir:" line names the real git directory. The
  // other repository holds no record of this worktree, and that missing link back is what the
  // refusal is based on.
  test_support::write_text(feature() / ".git", "gitdir: " + (other / ".git").string() + "\n");
  auto plan = build(AgentKind::shell, RunPlanOptions{});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().display(), "git directory " + (other / ".git").string() + " named by workspace " +
                                        feature().string() +
                                        " lies outside it and does not name this workspace back; refusing to "
                                        "mount it (check " +
                                        feature().string() + "/.git)");
  // The error alone would not show that the check ran early enough: neither an id file in the
  // other repository nor a workspace cache may be left behind.
  EXPECT_FALSE(fs::exists(other / ".git" / "kiv-workspace-id"));
  EXPECT_FALSE(fs::exists(cache() / "workspace-caches"));
}

TEST_F(RunPlanTest, AGitDirectoryInsideTheWorkspaceNamingAnOutsideCommonDirectoryStopsBeforeTouchingIt) {
  fs::path other = root_ / "other";
  test_support::make_repository(other);
  fs::create_directories(feature() / "planted");
  // The planted directory names the workspace back, which satisfies the condition tested above.
  // What remains wrong is commondir, through which git would use the other repository's objects
  // and configuration.
  test_support::write_text(feature() / "planted/gitdir", (feature() / ".git").string() + "\n");
  test_support::write_text(feature() / "planted/commondir", (other / ".git").string() + "\n");
  // Git accepts a directory as a git directory only if it has a HEAD, so without this file the
  // query could fail before the common directory is considered.
  test_support::write_text(feature() / "planted/HEAD", "ref: refs/heads/main\n");
  fs::remove(feature() / ".git");
  // A relative gitdir is resolved against the directory that holds the .git file, so this names
  // feature()/planted.
  test_support::write_text(feature() / ".git", "gitdir: planted\n");
  auto plan = build(AgentKind::shell, RunPlanOptions{});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().display(), "git directory " + (feature() / "planted").string() + " inside workspace " +
                                        feature().string() + " names the common git directory " +
                                        (other / ".git").string() + " outside it; refusing to mount it (check " +
                                        feature().string() + "/.git)");
  EXPECT_FALSE(fs::exists(other / ".git" / "kiv-workspace-id"));
  EXPECT_FALSE(fs::exists(feature() / "planted" / "kiv-workspace-id"));
  EXPECT_FALSE(fs::exists(cache() / "workspace-caches"));
}

}  // namespace
}  // namespace kiv
