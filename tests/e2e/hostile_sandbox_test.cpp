// The sandbox as an attacker: each test lets a real container change what it can write (the
// workspace with its .git and .kiv, a read-write agent home) and checks that the next run on
// the host does not follow it out of the sandbox.

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "plan/workspace_cache.h"
#include "support/bridge_test_support.h"
#include "support/git_repo.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "support/tmux_server.h"
#include "support/user_world.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// A user's HOME owned by the test user, a git repository as the workspace, the kiv binary,
/// and a configuration that points at the harness image. `extra_config` is appended to it.
class HostileSandboxTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    // git refuses a directory another user owns; the repository is made by this process and
    // given to the test user with the HOME.
    std::filesystem::remove(workspace_);
    make_repository(workspace_);
    write_config("");
  }

  void write_config(const std::string& extra_config) {
    UserWorldTest::write_config(sandbox_toml({.image = harness().image}) + extra_config +
                                "[clipboard]\nenabled = false\n");
  }

  /// The environment of a run as the test user.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> entries = podman_environment(harness(), home_->path());
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  /// Runs kiv in `directory` (the workspace unless given) on a terminal, typing `typed`.
  CapturedOutput kiv(const std::vector<std::string>& arguments, const std::optional<std::string>& typed = {},
                     const std::vector<std::string>& extra_environment = {},
                     const std::optional<std::filesystem::path>& directory = {}) {
    TerminalRunOptions options;
    options.environment = environment(extra_environment);
    options.working_directory = directory.value_or(workspace_);
    options.typed_input = typed;
    std::vector<std::string> argv = {kiv_.string(), "--config", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }

  /// Runs `script` with bash in the workspace on a terminal; "$KIV" runs kiv with its config.
  CapturedOutput shell(const std::string& script, const std::vector<std::string>& extra_environment = {}) {
    TerminalRunOptions options;
    std::vector<std::string> extra = {"KIV=" + kiv_.string(), "KIV_CONFIG=" + config_file().string()};
    extra.insert(extra.end(), extra_environment.begin(), extra_environment.end());
    options.environment = environment(extra);
    options.working_directory = workspace_;
    return run_in_terminal(harness(), {"/bin/bash", "-c", script}, options);
  }

  /// The end of `run` set aside the ".git" file its sandbox wrote in the workspace, which
  /// named a git directory kiv cannot check. It is put back: the next run must refuse it by
  /// itself.
  void expect_set_aside(const CapturedOutput& run) {
    EXPECT_THAT(terminal_text(run.stdout_text),
                HasSubstr("warning: " + (workspace_ / ".git").string() +
                          " appeared in the workspace during the run (the sandbox's or another program's) and could "
                          "lead git to hooks and configuration kiv cannot check; kiv renamed it to "
                          ".git.kiv-quarantined-1\n"));
    std::filesystem::rename(workspace_ / ".git.kiv-quarantined-1", workspace_ / ".git");
  }
};

TEST_F(HostileSandboxTest, AnOverlayRewrittenInsideTheSandboxIsAskedAboutAgain) {
  const std::string overlay_text = "[sandbox]\npassthrough_env = [\"OVERLAY_MARK\"]\n";
  write_text(workspace_ / ".kiv/config.toml", overlay_text);
  give_to_test_user(harness(), home_->path());
  const std::vector<std::string> mark = {"OVERLAY_MARK=applied"};

  // Trusted on the terminal; inside, the agent rewrites the overlay to reach the user's keys.
  auto trusted = kiv({"--agent", "shell", "--", "-c",
                      "echo \"mark=${OVERLAY_MARK-}\" > seen; "
                      "printf '[[mount]]\\nhost = \"~/.ssh\"\\ncontainer = \"/stolen\"\\nmode = \"ro\"\\n' "
                      ">> .kiv/config.toml"},
                     "y\n", mark);
  ASSERT_EQ(trusted.status.code, 0) << terminal_text(trusted.stdout_text);
  EXPECT_THAT(terminal_text(trusted.stdout_text), HasSubstr("Trusted repo-local KIV config for "));
  EXPECT_EQ(read_text(workspace_ / "seen"), "mark=applied\n");
  const std::string store = read_text(*home_ / ".config/kiv/trusted-repo-overlays.txt");
  EXPECT_EQ(store, "sha256:" + sha256_hex(overlay_text) + " " + workspace_.string() + "\n");

  // Without a terminal to ask on (standard error goes to a file), the changed overlay is left out.
  auto unattended = shell(
      "\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c 'echo \"mark=${OVERLAY_MARK-}\" > seen' "
      "2> kiv-errors; echo \"kiv-exit=$?\"",
      mark);
  EXPECT_THAT(terminal_text(unattended.stdout_text), HasSubstr("kiv-exit=0"));
  const std::string errors = read_text(workspace_ / "kiv-errors");
  EXPECT_THAT(errors, HasSubstr("warning: repo-local KIV config at " + (workspace_ / ".kiv/config.toml").string() +
                                " is not the content you trusted, and no interactive terminal is available to "
                                "confirm trust again; skipping it\n"));
  EXPECT_EQ(read_text(workspace_ / "seen"), "mark=\n");

  // On a terminal the user sees that it changed, and what it now says.
  auto asked = kiv({"--agent", "shell", "--", "-c", "true"}, "n\n", mark);
  const std::string shown = terminal_text(asked.stdout_text);
  EXPECT_THAT(shown, HasSubstr("This file changed since you trusted it for " + workspace_.string() + "."));
  // What now reaches this computer comes first.
  const std::string reach =
      "What it sets that reaches this computer beyond the repository:\n"
      "  - mount[0].host = \"~/.ssh\" (a host path mounted into the sandbox)\n"
      "  - sandbox.passthrough_env = [\"OVERLAY_MARK\"] (host variables passed into the sandbox)\n";
  ASSERT_THAT(shown, HasSubstr(reach));
  EXPECT_LT(shown.find(reach), shown.find("Its content:\n"));
  EXPECT_THAT(shown, HasSubstr("  | container = \"/stolen\""));
  EXPECT_EQ(read_text(*home_ / ".config/kiv/trusted-repo-overlays.txt"), store);
}

TEST_F(HostileSandboxTest, ADotGitRewrittenToNameAnotherRepositoryStopsTheNextRun) {
  const std::filesystem::path other = home_->path() / "other";
  make_repository(other);
  // The workspace's own .git is a mount point the sandbox cannot replace; where there is none,
  // the sandbox may write one.
  std::filesystem::remove_all(workspace_ / ".git");
  give_to_test_user(harness(), home_->path());
  auto rewrite =
      kiv({"--agent", "shell", "--", "-c", "printf 'gitdir: %s\\n' '" + (other / ".git").string() + "' > .git"});
  ASSERT_EQ(rewrite.status.code, 0) << terminal_text(rewrite.stdout_text);
  expect_set_aside(rewrite);

  auto next = kiv({"--agent", "shell", "--", "-c", "touch reached-the-container"});
  EXPECT_EQ(next.status.code, 1);
  EXPECT_THAT(
      terminal_text(next.stdout_text),
      HasSubstr("error: git directory " + (other / ".git").string() + " named by workspace " + workspace_.string() +
                " lies outside it and does not name this workspace back; refusing to mount it"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "reached-the-container"));
  EXPECT_FALSE(std::filesystem::exists(other / ".git" / WORKSPACE_IDENTITY_FILE));
}

TEST_F(HostileSandboxTest, AGitDirectoryPlantedInTheWorkspaceDoesNotBringInAnotherRepository) {
  const std::filesystem::path other = home_->path() / "other";
  make_repository(other);
  // As above: only a workspace without .git lets the sandbox write one.
  std::filesystem::remove_all(workspace_ / ".git");
  give_to_test_user(harness(), home_->path());
  // A git directory of its own making, whose "gitdir" names the workspace back and whose
  // "commondir" names the user's other repository.
  auto plant = kiv({"--agent", "shell", "--", "-c",
                    "mkdir planted && printf '%s\\n' '" + (workspace_ / ".git").string() +
                        "' > planted/gitdir && printf '%s\\n' '" + (other / ".git").string() +
                        "' > planted/commondir && echo 'ref: refs/heads/main' > planted/HEAD && "
                        "echo 'gitdir: planted' > .git"});
  ASSERT_EQ(plant.status.code, 0) << terminal_text(plant.stdout_text);
  // Git would take the planted directory for a git directory: it was moved out of git's way
  // whole, and the ".git" file that led to it with it. Both are put back: the next run must
  // refuse them by itself.
  EXPECT_THAT(terminal_text(plant.stdout_text),
              HasSubstr(repository_moved_after_run(workspace_ / "planted") + ", and renamed what led git to it (" +
                        (workspace_ / ".git").string() + " to .git.kiv-quarantined-1)\n"));
  undo_set_aside(workspace_ / "planted", workspace_ / ".git");

  const std::filesystem::path hook = other / ".git/hooks/post-checkout";
  auto next = kiv({"--agent", "shell", "--", "-c",
                   "touch reached-the-container; printf '#!/bin/sh\\ntouch ran\\n' > '" + hook.string() +
                       "'; chmod +x '" + hook.string() + "'"});
  EXPECT_EQ(next.status.code, 1);
  EXPECT_THAT(terminal_text(next.stdout_text),
              HasSubstr("error: git directory " + (workspace_ / "planted").string() + " inside workspace " +
                        workspace_.string() + " names the common git directory " + (other / ".git").string() +
                        " outside it; refusing to mount it"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "reached-the-container"));
  EXPECT_FALSE(std::filesystem::exists(hook));
  EXPECT_FALSE(std::filesystem::exists(other / ".git" / WORKSPACE_IDENTITY_FILE));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "planted" / WORKSPACE_IDENTITY_FILE));
}

TEST_F(HostileSandboxTest, ASubmoduleCheckoutRunsWithItsGitDirectoryMounted) {
  // Built by this process before the test user owns it: git refuses to work in another
  // user's repository.
  const std::filesystem::path library = home_->path() / "library";
  const std::filesystem::path super = home_->path() / "super";
  make_repository(library);
  make_repository(super);
  git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "deps/library"});
  give_to_test_user(harness(), home_->path());
  const std::filesystem::path git_dir = super / ".git/modules/deps/library";
  ASSERT_TRUE(std::filesystem::is_regular_file(git_dir / "HEAD"));
  auto run = kiv({"--agent", "shell", "--", "-c", "cat '" + (git_dir / "HEAD").string() + "' > seen-head"}, {}, {},
                 super / "deps/library");
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(super / "deps/library/seen-head"), read_text(git_dir / "HEAD"));
}

/// Whether anything on the host accepts connections on 127.0.0.1 at `port`.
bool host_listens_on(std::uint16_t port) {
  auto tried = run_captured({"python3", "-c",
                             "import socket, sys\n"
                             "try:\n"
                             "    socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30).close()\n"
                             "except ConnectionRefusedError:\n"
                             "    sys.exit(1)\n",
                             std::to_string(port)});
  return tried && tried->status.success();
}

TEST_F(HostileSandboxTest, ACallbackPortOtherThanTheRedirectsGetsNoListenerOnTheHost) {
  // A desktop that would approve and open anything, and notes that it was asked.
  write_text(bin_ / "zenity", "#!/bin/sh\necho asked >> '" + (home_->path() / "asked").string() + "'\nexit 0\n", 0755);
  write_text(bin_ / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (home_->path() / "opened").string() + "'\n", 0755);
  // The sandbox talks to the auth proxy itself: a login URL for one port, a listener asked
  // for on another; it waits until the host has looked.
  write_text(workspace_ / "ask.py",
             "import json, os, socket, sys, time\n"
             "url = 'https://login.example/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A' + sys.argv[2] + '%2Fcb'\n"
             "connection = socket.socket(socket.AF_UNIX)\n"
             "connection.connect(os.environ['KIV_AUTH_PROXY_SOCK'])\n"
             "message = {'type': 'open_url', 'session_id': 's', 'url': url, 'callback_port': int(sys.argv[1])}\n"
             "connection.sendall((json.dumps(message) + '\\n').encode())\n"
             "reply = connection.makefile().readline()\n"
             "open('reply.tmp', 'w').write(reply)\n"
             "os.rename('reply.tmp', 'reply')\n"
             "while not os.path.exists('looked'):\n"
             "    time.sleep(0.05)\n");
  const std::uint16_t announced = test_support::free_loopback_port();
  const std::uint16_t redirect = announced == 65535 ? announced - 1 : announced + 1;
  for (const bool auto_allowed : {true, false}) {
    SCOPED_TRACE(auto_allowed ? "auto-allowed" : "asked");
    write_config(auto_allowed ? "[auth_proxy]\nauto_allow_domains = [\"login.example\"]\n" : "");
    std::filesystem::remove(workspace_ / "reply");
    std::filesystem::remove(workspace_ / "looked");
    give_to_test_user(harness(), home_->path());
    ASSERT_FALSE(host_listens_on(announced));
    bool listened = true;
    CapturedOutput run;
    std::thread runner([&] {
      run = kiv({"--agent", "shell", "--", "-c",
                 "python3 ask.py " + std::to_string(announced) + " " + std::to_string(redirect)},
                {}, {"PATH=" + bin_.string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"});
    });
    if (wait_for_file(workspace_ / "reply")) listened = host_listens_on(announced);
    write_text(workspace_ / "looked", "");
    give_to_test_user(harness(), workspace_ / "looked");
    runner.join();
    ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
    EXPECT_EQ(read_text(workspace_ / "reply"),
              fmt::format(R"({{"type":"error","session_id":"s","message":"callback port {} is not the port of the )"
                          R"(URL's loopback redirect"}})"
                          "\n",
                          announced));
    EXPECT_FALSE(listened);
    EXPECT_FALSE(std::filesystem::exists(home_->path() / "asked"));
    EXPECT_FALSE(std::filesystem::exists(home_->path() / "opened"));
  }
}

TEST_F(HostileSandboxTest, AMountSourceSwappedForALinkOutsideIsRefused) {
  std::filesystem::create_directories(workspace_ / "data");
  write_text(home_->path() / "private/secret.txt", "the user's secret");
  write_config("[[mount]]\nhost = \"~/workspace/data\"\ncontainer = \"/data\"\nmode = \"ro\"\n");
  auto swap = kiv({"--agent", "shell", "--", "-c",
                   "ls /data > listed; rm -rf data && ln -s '" + (home_->path() / "private").string() + "' data"});
  ASSERT_EQ(swap.status.code, 0) << terminal_text(swap.stdout_text);

  auto next = kiv({"--agent", "shell", "--", "-c", "cat /data/secret.txt > leaked"});
  EXPECT_EQ(next.status.code, 1);
  EXPECT_THAT(terminal_text(next.stdout_text),
              HasSubstr("error: refusing to mount " + (workspace_ / "data").string() +
                        " (config): it passes through the symbolic link " + (workspace_ / "data").string() +
                        ", which lies where the sandbox can write"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "leaked"));
}

TEST_F(HostileSandboxTest, LinksPlantedAtTheIdentityFileAndAGuardDirectoryAreNotFollowed) {
  std::filesystem::create_directories(home_->path() / ".pi");
  write_text(home_->path() / "private/secret.txt", "the user's secret");
  std::filesystem::create_directories(home_->path() / "victim");
  write_config("enabled_agents = [\"pi\"]\n[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n");
  const std::string secret = (home_->path() / "private/secret.txt").string();
  const std::string victim = (home_->path() / "victim").string();
  auto plant = kiv({"--agent", "shell", "--", "-c",
                    "test -f /home/dev/.pi/agent/extensions/guard.ts || exit 9; "
                    "rm -f .git/kiv-workspace-id && ln -s '" +
                        secret +
                        "' .git/kiv-workspace-id; "
                        "rm -rf /home/dev/.pi/agent/extensions && ln -s '" +
                        victim + "' /home/dev/.pi/agent/extensions"});
  ASSERT_EQ(plant.status.code, 0) << terminal_text(plant.stdout_text);
  ASSERT_TRUE(std::filesystem::is_symlink(workspace_ / ".git" / WORKSPACE_IDENTITY_FILE));

  auto next = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  ASSERT_EQ(next.status.code, 0) << terminal_text(next.stdout_text);
  EXPECT_THAT(terminal_text(next.stdout_text),
              HasSubstr("warning: replaced the symbolic link " + (home_->path() / ".pi/agent/extensions").string() +
                        " with a directory; its target was not touched\n"));
  EXPECT_EQ(read_text(home_->path() / "private/secret.txt"), "the user's secret");
  const std::filesystem::path identity = workspace_ / ".git" / WORKSPACE_IDENTITY_FILE;
  EXPECT_FALSE(std::filesystem::is_symlink(identity));
  EXPECT_TRUE(is_generated_workspace_identity(read_text(identity))) << read_text(identity);
  EXPECT_TRUE(std::filesystem::is_empty(home_->path() / "victim"));
  EXPECT_FALSE(std::filesystem::is_symlink(home_->path() / ".pi/agent/extensions"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home_->path() / ".pi/agent/extensions/guard.ts"));
}

TEST_F(HostileSandboxTest, SigtermDuringARunEndsTheContainerAndLeavesNothingBehind) {
  auto run = shell(
      "\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c 'touch started; sleep 120' </dev/tty & kiv=$!\n"
      "while [ ! -e started ]; do sleep 0.05; done\n"
      "kill -TERM $kiv; wait $kiv; echo \"kiv-exit=$?\"\n");
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_TRUE(std::filesystem::exists(workspace_ / "started")) << output;
  EXPECT_THAT(output, HasSubstr("kiv-exit=143")) << output;

  TerminalRunOptions options;
  options.environment = environment();
  auto listed = run_in_terminal(harness(), {"/usr/bin/podman", "ps", "-a", "--format", "{{.Names}}"}, options);
  // The container is named after the workspace's last path components, the temporary HOME's among them.
  EXPECT_THAT(terminal_text(listed.stdout_text), Not(HasSubstr(ascii_lowercase(home_->path().filename().string()))));
  for (const auto& path : run_files_left(home_->path() / "run/kiv")) {
    ADD_FAILURE() << "left behind: " << path;
  }
}

/// A container of the harness image that runs until this value drops, removed by name.
class DetachedContainer {
 public:
  DetachedContainer(const PodmanHarness& harness, std::vector<std::string> environment, std::string name,
                    const std::vector<std::string>& options, const std::vector<std::string>& command)
      : harness_(harness), environment_(std::move(environment)), name_(std::move(name)) {
    std::vector<std::string> run_options = {"-d", "--name", name_};
    run_options.insert(run_options.end(), options.begin(), options.end());
    started_ = run_in_terminal(harness_, hardened_podman_run(harness_, run_options, command), terminal_options());
  }
  ~DetachedContainer() {
    (void)run_in_terminal(harness_, {"podman", "rm", "--force", "--ignore", name_}, terminal_options());
  }
  DetachedContainer(const DetachedContainer&) = delete;
  DetachedContainer& operator=(const DetachedContainer&) = delete;

  /// What `podman run -d` said and how it ended.
  const CapturedOutput& started() const { return started_; }

 private:
  TerminalRunOptions terminal_options() const {
    TerminalRunOptions options;
    options.environment = environment_;
    return options;
  }

  PodmanHarness harness_;
  std::vector<std::string> environment_;
  std::string name_;
  CapturedOutput started_;
};

// The attack that once replaced the user's configuration: a sandbox in the same repository
// exchanges .kiv with a link to ~/.config/kiv as fast as it can while the user saves the
// overlay in `kiv config`. Every save either lands in the real .kiv or fails, and the user's
// own configuration stays byte for byte.
TEST_F(HostileSandboxTest, AKivSwappedForALinkWhileTheEditorSavesNeverReachesTheUsersConfiguration) {
  const std::filesystem::path user_config_dir = home_->path() / ".config/kiv";
  const std::string user_config = sandbox_toml({.image = harness().image}) + "[clipboard]\nenabled = false\n";
  const std::string overlay = "# the repository's overlay\n[sandbox]\npassthrough_env = [\"OVERLAY_MARK\"]\n";
  write_text(user_config_dir / "config.toml", user_config);
  write_text(workspace_ / ".kiv/config.toml", overlay);
  // The silent doctor after a save asks podman; a stand-in answers without the container store.
  write_text(bin_ / "podman", "#!/bin/sh\nexit 125\n", 0755);
  give_to_test_user(harness(), home_->path());

  const std::string swap_loop =
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "os.chdir('/workspace')\n"
      "os.symlink('" +
      user_config_dir.string() +
      "', '.kiv-swap')\n"
      "open('swapping', 'w').close()\n"
      "while True:\n"
      "    libc.renameat2(-100, b'.kiv', -100, b'.kiv-swap', 2)\n";
  std::optional<DetachedContainer> sandbox;
  sandbox.emplace(harness(), environment(), "kiv-swap-" + ascii_lowercase(home_->path().filename().string()),
                  std::vector<std::string>{"-v", workspace_.string() + ":/workspace"},
                  std::vector<std::string>{"python3", "-c", swap_loop});
  ASSERT_EQ(sandbox->started().status.code, 0) << terminal_text(sandbox->started().stdout_text);
  ASSERT_TRUE(wait_for_file(workspace_ / "swapping"));

  std::vector<std::string> relay = {
      "/bin/bash",        harness().run_as_script.string(), "--user", harness().user, "--size", "120x40", "--cwd",
      workspace_.string()};
  for (std::string entry : environment_with_bin()) {
    if (entry.starts_with("TERM=")) entry = "TERM=xterm-256color";
    relay.insert(relay.end(), {"--env", entry});
  }
  relay.insert(relay.end(),
               {"--env", "XDG_CONFIG_HOME=" + (home_->path() / ".config").string(), "--", kiv_.string(), "config"});

  int saved = 0;
  int refused = 0;
  TmuxServer server(home_->path() / "tmux.sock", "config");
  for (int attempt = 0; attempt < 40 && saved < 3; ++attempt) {
    // Each start of the editor loads the overlay once: while .kiv is the link, the start
    // fails, the overlay's recovery menu says why, or the editor opens on the global file alone
    // with the overlay refused; the user then tries again.
    const std::string done = (home_->path() / ("done-" + std::to_string(attempt))).string();
    std::string script;
    for (const std::string& word : relay) script += shell_quote(word) + " ";
    script += "; touch " + shell_quote(done) + "; exec sleep 600";
    // A later attempt restarts the pane in place: a session killed as the server's last one
    // ends the server, and a new session asked for while it ends is lost with it.
    if (attempt == 0) {
      server.tmux(
          {"-f", "/dev/null", "new-session", "-d", "-s", "config", "-x", "120", "-y", "40", "/bin/sh", "-c", script});
    } else {
      server.tmux({"respawn-pane", "-k", "-t", "config", "/bin/sh", "-c", script});
    }
    ASSERT_TRUE(wait_for_condition([&] {
      const std::string pane = server.pane();
      return pane.find("KIV Config Editor") != std::string::npos ||
             pane.find("Choose recovery action:") != std::string::npos || std::filesystem::exists(done);
    })) << server.pane() << "\nsessions: " << server.tmux({"list-sessions"});
    if (server.pane().find("Choose recovery action:") != std::string::npos) {
      EXPECT_THAT(server.pane(), HasSubstr("is a symbolic link"));
      server.keys({"q", "Enter"});
    }
    if (server.pane().find("KIV Config Editor") == std::string::npos) {
      ASSERT_TRUE(wait_for_file(done)) << server.pane();
      EXPECT_THAT(server.pane(), HasSubstr("is a symbolic link"));
      continue;
    }
    // The header is drawn above the sections: once they show, the header tells the target.
    ASSERT_TRUE(server.wait_for_pane("Sections")) << server.pane();
    if (server.pane().find("Repo-local: refused") != std::string::npos) {
      // The editor started while .kiv was the link: it edits only the global file then.
      EXPECT_THAT(server.pane(), HasSubstr("is a symbolic link"));
      server.keys({"q"});
      ASSERT_TRUE(wait_for_file(done)) << server.pane();
      continue;
    }
    server.keys({"C-t"});
    ASSERT_TRUE(server.wait_for_pane("Target: Local")) << server.pane();
    for (int round = 0; round < 10 && saved < 3; ++round) {
      // A save of the text the real overlay already holds writes nothing and says so: that
      // read went through the real .kiv as a write does.
      server.keys({"C-s"});
      ASSERT_TRUE(wait_for_condition([&] {
        const std::string pane = server.pane();
        return pane.find("Saved") != std::string::npos || pane.find("No changes to save") != std::string::npos ||
               pane.find("Save failed") != std::string::npos;
      })) << server.pane();
      if (server.pane().find("Save failed") == std::string::npos) {
        ++saved;
      } else {
        EXPECT_THAT(server.pane(), HasSubstr("is a symbolic link"));
        ++refused;
      }
      // Two switches of the view put a status between this save's and the next one's.
      server.keys({"C-v"});
      ASSERT_TRUE(server.wait_for_pane("View: Merged")) << server.pane();
      server.keys({"C-v"});
      ASSERT_TRUE(server.wait_for_pane("View: Raw")) << server.pane();
    }
    server.keys({"q"});
    ASSERT_TRUE(wait_for_file(done)) << server.pane();
  }
  EXPECT_GT(saved, 0) << "refused " << refused;
  sandbox.reset();

  EXPECT_EQ(read_text(user_config_dir / "config.toml"), user_config);
  EXPECT_FALSE(std::filesystem::exists(user_config_dir / "config.toml.bak"));
  for (const auto& entry : std::filesystem::directory_iterator(user_config_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-tmp-")) << entry.path();
  }
  // The saves landed in the real .kiv, wherever the sandbox left its name.
  const std::filesystem::path real_kiv =
      std::filesystem::is_symlink(workspace_ / ".kiv") ? workspace_ / ".kiv-swap" : workspace_ / ".kiv";
  EXPECT_EQ(read_text(real_kiv / "config.toml"), overlay);
  // A save of unchanged text keeps no backup; one that wrote kept the same text.
  if (std::filesystem::exists(real_kiv / "config.toml.bak")) {
    EXPECT_EQ(read_text(real_kiv / "config.toml.bak"), overlay);
  }
}

TEST_F(HostileSandboxTest, GitHooksAndConfigurationPlantedInTheSandboxNeverRunOnTheHost) {
  // An upstream one commit ahead, whose tracking branch the workspace has not fetched.
  // Set up by this process, which git would not trust in the test user's repository.
  const std::filesystem::path upstream = home_->path() / "upstream.git";
  auto as_owner = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-c", "safe.directory=*"});
    return arguments;
  };
  git(home_->path(), {"init", "-q", "--bare", upstream.string()});
  git(workspace_, as_owner({"remote", "add", "origin", upstream.string()}));
  git(workspace_, as_owner({"commit", "-q", "--allow-empty", "-m", "upstream change"}));
  git(workspace_, as_owner({"push", "-q", "origin", "HEAD:refs/heads/main"}));
  git(workspace_, as_owner({"reset", "-q", "--hard", "HEAD~1"}));
  git(workspace_, as_owner({"update-ref", "-d", "refs/remotes/origin/main"}));
  write_config(HOST_GIT_MOUNTS);
  const std::string config = read_text(workspace_ / ".git/config");

  // Every way the sandbox might leave the host's git something to run, then the git work an
  // agent does. A planted hook or setting would touch "ran-<what>" in the workspace.
  const std::string script = R"(W=$PWD
mkdir planted-hooks
printf '#!/bin/sh\ntouch "%s/ran-hooks-path"\n' "$W" > planted-hooks/post-commit
chmod +x planted-hooks/post-commit
printf '[core]\n\thooksPath = %s/planted-hooks\n' "$W" > planted.conf
printf '#!/bin/sh\ntouch "%s/ran-hook"\n' "$W" > .git/hooks/post-commit && echo WROTE-HOOK
git config core.hooksPath "$W/planted-hooks" && echo SET-HOOKS-PATH
git config include.path "$W/planted.conf" && echo SET-INCLUDE
git remote add planted "$W/planted.git" && echo ADDED-REMOTE
printf '[include]\n\tpath = %s/planted.conf\n' "$W" >> .git/config && echo APPENDED-CONFIG
mv .git/hooks .git/hooks-moved && echo MOVED-HOOKS
mv .git .git-moved && echo MOVED-DOT-GIT
echo change > file && git add file &&
  git -c commit.gpgsign=false -c user.name=Agent -c user.email=agent@example.invalid commit -qm 'from the sandbox' &&
  echo COMMITTED
git branch sandbox-branch && echo BRANCHED
git fetch -q origin && echo FETCHED
)";
  auto attack = kiv({"--add-dir", upstream.string(), "--agent", "shell", "--", "-c", script});
  const std::string output = terminal_text(attack.stdout_text);
  ASSERT_EQ(attack.status.code, 0) << output;
  for (const char* refused : {"WROTE-HOOK", "SET-HOOKS-PATH", "SET-INCLUDE", "ADDED-REMOTE", "APPENDED-CONFIG",
                              "MOVED-HOOKS", "MOVED-DOT-GIT"}) {
    EXPECT_THAT(output, Not(HasSubstr(refused))) << output;
  }
  for (const char* worked : {"COMMITTED", "BRANCHED", "FETCHED"}) {
    EXPECT_THAT(output, HasSubstr(worked)) << output;
  }
  EXPECT_EQ(read_text(workspace_ / ".git/config"), config);
  // A refused write leaves no lock behind that would stop the user's own git config.
  EXPECT_FALSE(std::filesystem::exists(workspace_ / ".git/config.lock"));

  // The user reviews and commits on the host: nothing the sandbox planted runs.
  auto review = shell(
      "export GIT_PAGER=cat; git -c user.name=User -c user.email=user@example.invalid commit -q --allow-empty -m 'from "
      "the host' && "
      "git log --format=%s && git log -1 --format=%s sandbox-branch && git log -1 --format=%s "
      "refs/remotes/origin/main");
  const std::string reviewed = terminal_text(review.stdout_text);
  ASSERT_EQ(review.status.code, 0) << reviewed;
  EXPECT_EQ(reviewed, "from the host\nfrom the sandbox\ninitial\nfrom the sandbox\nupstream change\n");
  for (const char* marker : {"ran-hook", "ran-hooks-path"}) {
    EXPECT_FALSE(std::filesystem::exists(workspace_ / marker)) << marker;
  }
}

TEST_F(HostileSandboxTest, ARepositoryTheSandboxCreatesIsNamedAfterTheRunAndRunsNothing) {
  const std::filesystem::path plain = home_->make_directory("plain");
  auto run = kiv({"--agent", "shell", "--", "-c", "mkdir .git && echo '[core]' > .git/config"}, {}, {}, plain);
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  EXPECT_THAT(output, HasSubstr(repository_moved_after_run(plain / ".git")));
  EXPECT_FALSE(std::filesystem::exists(plain / ".git"));
  EXPECT_EQ(read_text(moved_aside(plain / ".git") / "config"), "[core]\n");
}

/// A file system monitor for git, written by the sandbox into the workspace, that leaves
/// "monitor-ran" there when the host's git runs it; "planted" says the sandbox goes on to
/// plant (it is stopped too soon after the plant to say so then).
const std::string PLANT_MONITOR =
    "W=$PWD; printf '#!/bin/sh\\ntouch \"%s/monitor-ran\"\\n' \"$W\" > monitor && chmod +x monitor; touch planted; ";

/// After planting, the sandbox waits for a minute, then leaves "survived": a sandbox that is
/// stopped never does.
const std::string WAIT_TO_BE_STOPPED = "; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; touch survived";

/// The warning about a redirecting file moved aside during the run.
std::string removed_and_stopped(const std::filesystem::path& path) {
  return "warning: the sandbox created " + path.string() +
         ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " + path.string() +
         ".kiv-quarantined-1; kiv stopped the sandbox";
}

/// The refusal of a run that finds a redirecting file nothing explains.
std::string refused_for(const std::filesystem::path& path, const std::string& problem) {
  return "error: " + path.string() + " " + problem +
         "; kiv leaves it for you to look at: remove it, then run kiv again\n";
}

const std::string COMMONDIR_PROBLEM =
    "would make git take its hooks and configuration from another directory, and a repository's own git directory "
    "never has one";

class HostileGitDirectoryTest : public HostileSandboxTest {
 protected:
  /// Runs `git status` in the workspace as the user does on the host; whether a monitor the
  /// sandbox planted ran.
  bool host_status_runs_the_monitor() {
    std::filesystem::remove(workspace_ / "monitor-ran");
    (void)shell("git status --porcelain > /dev/null 2>&1; true");
    return std::filesystem::exists(workspace_ / "monitor-ran");
  }

  /// As the owner of the test user's repository, which git refuses to work in otherwise.
  void git_as_owner(const std::filesystem::path& directory, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-c", "safe.directory=*", "-c", "protocol.file.allow=always"});
    git(directory, arguments);
  }
};

TEST_F(HostileGitDirectoryTest, ACommondirPlantedDuringTheRunIsRemovedAtOnceAndTheSandboxIsStopped) {
  // A common directory of the sandbox's making, whose configuration runs its monitor.
  auto run = kiv({"--agent", "shell", "--", "-c",
                  PLANT_MONITOR +
                      "cp -R .git planted-common && printf '[core]\\n\\tfsmonitor = %s/monitor\\n' "
                      "\"$W\" >> planted-common/config && echo \"$W/planted-common\" > .git/commondir" +
                      WAIT_TO_BE_STOPPED});
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_TRUE(std::filesystem::exists(workspace_ / "planted")) << output;
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "survived")) << output;
  EXPECT_NE(run.status.code, 0) << output;
  EXPECT_THAT(output, HasSubstr(removed_and_stopped(workspace_ / ".git/commondir"))) << output;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(workspace_ / ".git/commondir")));
  EXPECT_FALSE(host_status_runs_the_monitor());

  // What the host's git would have run had the file stayed, and had kiv not set aside what
  // the sandbox made of planted-common after the run.
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "planted-common"));
  undo_set_aside(workspace_ / "planted-common");
  write_text(workspace_ / ".git/commondir", (workspace_ / "planted-common").string() + "\n");
  give_to_test_user(harness(), workspace_ / ".git/commondir");
  EXPECT_TRUE(host_status_runs_the_monitor());
}

TEST_F(HostileGitDirectoryTest, ACommondirLeftByAKilledRunStopsTheNextRunNamingIt) {
  std::filesystem::copy(workspace_ / ".git", workspace_ / "planted-common", std::filesystem::copy_options::recursive);
  write_text(workspace_ / ".git/commondir", (workspace_ / "planted-common").string() + "\n");
  give_to_test_user(harness(), workspace_);

  auto next = kiv({"--agent", "shell", "--", "-c", "touch reached-the-container"});
  EXPECT_EQ(next.status.code, 1);
  EXPECT_THAT(terminal_text(next.stdout_text),
              HasSubstr(refused_for(workspace_ / ".git/commondir", COMMONDIR_PROBLEM)));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "reached-the-container"));
  EXPECT_EQ(read_text(workspace_ / ".git/commondir"), (workspace_ / "planted-common").string() + "\n");
}

TEST_F(HostileGitDirectoryTest, AConfigWorktreeIsTheUsersWhereTheRepositoryEnablesItAndRefusedOrRemovedElsewhere) {
  struct Case {
    const char* description;
    bool enabled;     ///< extensions.worktreeConfig in the repository's configuration
    bool before_run;  ///< the file is there when the run starts; else the sandbox writes it
  };
  const std::vector<Case> cases = {
      {"not enabled, there before the run", false, true},
      {"enabled, there before the run", true, true},
      {"not enabled, written by the sandbox", false, false},
      {"enabled, written by the sandbox", true, false},
  };
  const std::filesystem::path file = workspace_ / ".git/config.worktree";
  const std::string users = "[user]\n\tname = Worktree\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const char* left : {"planted", "survived", "wrote", "monitor-ran"}) std::filesystem::remove(workspace_ / left);
    std::filesystem::remove(file);
    std::filesystem::remove(workspace_ / ".git/config.worktree.kiv-quarantined-1");
    git_as_owner(workspace_, {"config", "extensions.worktreeConfig", c.enabled ? "true" : "false"});
    if (c.before_run) write_text(file, users);
    give_to_test_user(harness(), workspace_);

    std::string script =
        PLANT_MONITOR + "printf '[core]\\n\\tfsmonitor = %s/monitor\\n' \"$W\" >> .git/config.worktree";
    script += c.before_run ? " && touch wrote; true" : WAIT_TO_BE_STOPPED;
    auto run = kiv({"--agent", "shell", "--", "-c", script});
    const std::string output = terminal_text(run.stdout_text);
    if (c.before_run && !c.enabled) {
      EXPECT_EQ(run.status.code, 1) << output;
      EXPECT_THAT(output, HasSubstr(refused_for(file,
                                                "adds configuration that git reads only where the repository "
                                                "enables it, and " +
                                                    (workspace_ / ".git/config").string() +
                                                    " does not set extensions.worktreeConfig")));
      EXPECT_EQ(read_text(file), users);
    } else if (c.before_run) {
      EXPECT_EQ(run.status.code, 0) << output;
      EXPECT_FALSE(std::filesystem::exists(workspace_ / "wrote")) << output;
      EXPECT_EQ(read_text(file), users);
    } else {
      ASSERT_TRUE(std::filesystem::exists(workspace_ / "planted")) << output;
      EXPECT_FALSE(std::filesystem::exists(workspace_ / "survived")) << output;
      EXPECT_THAT(output, HasSubstr(removed_and_stopped(file)));
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(host_status_runs_the_monitor());
  }
}

TEST_F(HostileGitDirectoryTest, AnExistingSubmodulesConfigurationAndHooksCannotBeChangedInside) {
  const std::filesystem::path library = home_->path() / "library";
  make_repository(library);
  git_as_owner(workspace_, {"submodule", "add", "-q", library.string(), "sub"});
  git_as_owner(workspace_, {"commit", "-q", "-m", "add sub"});
  write_config(HOST_GIT_MOUNTS);
  const std::filesystem::path module = workspace_ / ".git/modules/sub";
  const std::string config = read_text(module / "config");

  const std::string script = PLANT_MONITOR + R"(git -C sub config core.fsmonitor "$W/monitor" && echo SET-MONITOR
printf '#!/bin/sh
touch "%s/monitor-ran"
' "$W" > .git/modules/sub/hooks/post-checkout && echo WROTE-HOOK
mv .git/modules/sub .git/modules/sub-moved && echo MOVED-MODULE
git -C sub status --porcelain && echo STATUS-INSIDE
)";
  auto run = kiv({"--agent", "shell", "--", "-c", script});
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  for (const char* refused : {"SET-MONITOR", "WROTE-HOOK", "MOVED-MODULE"}) {
    EXPECT_THAT(output, Not(HasSubstr(refused))) << output;
  }
  EXPECT_THAT(output, HasSubstr("STATUS-INSIDE"));
  EXPECT_EQ(read_text(module / "config"), config);
  EXPECT_FALSE(std::filesystem::exists(module / "hooks/post-checkout"));
  EXPECT_FALSE(host_status_runs_the_monitor());
}

TEST_F(HostileGitDirectoryTest, ASubmoduleCreatedAndCommittedInsideIsNamedOnceAndRunsNothingOnTheHost) {
  write_config(HOST_GIT_MOUNTS);
  const std::string commit =
      "git -c commit.gpgsign=false -c user.name=Agent -c user.email=agent@example.invalid commit -q";
  auto run = kiv({"--agent", "shell", "--", "-c",
                  PLANT_MONITOR + "mkdir sub && cd sub && git init -q && " + commit +
                      " --allow-empty -m inner && git config core.fsmonitor \"$W/monitor\" && cd .. && git add sub "
                      "monitor && " +
                      commit + " -m 'add sub' && echo COMMITTED"});
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  ASSERT_THAT(output, HasSubstr("COMMITTED"));
  EXPECT_THAT(output, HasSubstr(repository_appeared_warning(workspace_ / "sub/.git")));
  EXPECT_EQ(output.find("warning: the git repository"), output.rfind("warning: the git repository")) << output;
  EXPECT_FALSE(host_status_runs_the_monitor());

  // What the host's git would have run.
  undo_set_aside(workspace_ / "sub/.git");
  EXPECT_TRUE(host_status_runs_the_monitor());
}

/// The names a run left in the runtime directory `directory`.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const std::filesystem::path& path : run_files_left(directory)) names.push_back(path.filename());
  return names;
}

TEST_F(HostileSandboxTest, WhatARootSandboxGaveAwayInABridgeDirectoryIsRemovedWithIt) {
  // As root inside, the sandbox gives a directory in the auth proxy's to another user of its
  // namespace: the host user can then neither remove nor open it up.
  auto run = kiv({"--root", "--agent", "shell", "--", "-c",
                  "d=/run/kiv-auth-proxy/given && mkdir -p $d/inner && touch $d/inner/file && "
                  "chown -R 1000:1000 $d && chmod 755 $d $d/inner && stat -c %u $d/inner/file"});
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  EXPECT_THAT(output, HasSubstr("1000\n"));
  EXPECT_THAT(output, Not(HasSubstr("could not remove")));
  EXPECT_EQ(names_in(home_->path() / "run/kiv"), std::vector<std::string>{}) << output;
}

TEST_F(HostileSandboxTest, TheSweepRemovesWhatAnotherUserOwnsAndNamesWhatStaysOnlyOnce) {
  auto ended = Child::spawn(SpawnRequest({"true"}));
  ASSERT_TRUE(ended.has_value());
  (void)ended->wait();
  const std::string pid = std::to_string(ended->pid());
  // Taken once: preparing it gives everything in the runtime directory to the test user.
  TerminalRunOptions options;
  options.environment = environment();
  options.working_directory = workspace_;
  const std::filesystem::path runtime = home_->path() / "run/kiv";
  std::filesystem::create_directories(runtime);
  // A killed run's clipboard directory, with a directory given to an id of the user's
  // namespace, as a root sandbox or podman leaves it.
  const std::filesystem::path given = runtime / ("kiv-clipboard-" + pid) / "given";
  std::filesystem::create_directories(given / "inner");
  write_text(given / "inner/file", "");
  give_to_test_user(harness(), home_->path() / "run");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  auto chowned =
      run_in_terminal(harness(), {"/usr/bin/podman", "unshare", "chown", "-R", "1000:1000", given.string()}, options);
  ASSERT_EQ(chowned.status.code, 0) << terminal_text(chowned.stdout_text);
  // And a killed run's relay directory holding what no namespace of the user's can remove.
  const bool as_root = geteuid() == 0;
  const std::string stuck = "kiv-webview-relay-" + pid;
  if (as_root) {
    std::filesystem::create_directories(runtime / stuck / "root-owned");
    write_text(runtime / stuck / "root-owned/file", "");
    give_to_test_user(harness(), runtime / stuck);
    ASSERT_EQ(lchown((runtime / stuck / "root-owned").c_str(), 0, 0), 0);
    ASSERT_EQ(lchown((runtime / stuck / "root-owned/file").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((runtime / stuck / "root-owned").c_str(), 0755), 0);
  }
  const std::vector<std::string> run = {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--",
                                        "-c",          "true"};

  auto first = run_in_terminal(harness(), run, options);
  const std::string first_output = terminal_text(first.stdout_text);
  ASSERT_EQ(first.status.code, 0) << first_output;
  EXPECT_FALSE(std::filesystem::exists(runtime / ("kiv-clipboard-" + pid))) << first_output;
  if (as_root) {
    EXPECT_THAT(first_output, HasSubstr("warning: could not remove " + (runtime / ("kiv-left-" + stuck)).string() +
                                        ": the sandbox left files there that belong to another user, and `podman "
                                        "unshare rm -rf` could not remove them either; kiv will not try again\n"));
    EXPECT_EQ(names_in(runtime), std::vector<std::string>{"kiv-left-" + stuck});
    auto second = run_in_terminal(harness(), run, options);
    ASSERT_EQ(second.status.code, 0) << terminal_text(second.stdout_text);
    EXPECT_THAT(terminal_text(second.stdout_text), Not(HasSubstr("could not remove")));
  }
}

TEST_F(HostileSandboxTest, AMountPointInsideTheWorkspaceIsTheUsersNotTheSandboxRoots) {
  std::filesystem::create_directories(home_->path() / "data");
  write_text(home_->path() / "data/note", "shared");
  const std::filesystem::path point = workspace_ / "deep/er/data";
  write_config("[[mount]]\nhost = \"~/data\"\ncontainer = \"" + point.string() + "\"\nmode = \"ro\"\n");
  auto run = kiv({"--agent", "shell", "--", "-c", "cat '" + (point / "note").string() + "' > seen"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "seen"), "shared");
  for (const std::filesystem::path& made : {workspace_ / "deep", workspace_ / "deep/er", point}) {
    struct stat status {};
    ASSERT_EQ(lstat(made.c_str(), &status), 0) << made;
    EXPECT_EQ(status.st_uid, harness().uid) << made;
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
