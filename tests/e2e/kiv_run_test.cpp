#include <sys/stat.h>

#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bridge_test_support.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// A user's world for real runs: a HOME owned by the test user with a configuration that
/// points at the harness image, a workspace, and a podman wrapper on PATH that logs podman's
/// argument lists (and can be told to reject a network mode) before it runs the real podman.
class KivRunTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    install_podman_wrapper(
        "if [[ $1 == run && -n ${KILL_PODMAN-} ]]; then kill -KILL $$; fi\n"
        "if [[ $1 == image && $2 == exists && -n ${FAIL_IMAGE_EXISTS-} ]]; then\n"
        "  echo 'Error: database is locked' >&2; exit 125\nfi\n"
        "if [[ $1 == run && -n ${REJECT_NETWORK-} && \" $* \" == *\" $REJECT_NETWORK \"* ]]; then\n"
        "  echo \"Error: slirp4netns is not supported\" >&2; exit 125\nfi\n");
    write_config(sandbox_toml({.image = harness().image}) +
                 "passthrough_env = [\"KIV_E2E_TOKEN\"]\n[clipboard]\nenabled = false\n");
  }

  /// Runs kiv as the test user in the workspace with `arguments`; `extra` joins the environment.
  CapturedOutput kiv(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
    TerminalRunOptions options;
    options.environment = environment_with_bin();
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    options.working_directory = workspace_;
    std::vector<std::string> argv = {kiv_.string(), "--config", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }

  /// The name of the container of the first `podman run` that was logged.
  std::string container_name() {
    std::string calls = podman_calls();
    auto at = calls.find("run --rm -it");
    if (at == std::string::npos) return {};
    at = calls.find(" --name ", at);
    if (at == std::string::npos) return {};
    at += 8;
    return calls.substr(at, calls.find(' ', at) - at);
  }

  /// The names of the test user's containers (all of them, stopped ones too).
  std::string containers() {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    auto listed = run_in_terminal(harness(), {"/usr/bin/podman", "ps", "-a", "--format", "{{.Names}}"}, options);
    return terminal_text(listed.stdout_text);
  }

  /// Removes the container `name` when the test ends, should a failure have left it: a
  /// container whose run state went with the test's HOME troubles every later `podman ps`.
  /// Declared after a run started in the background, it goes first, so that the run ends.
  auto removed_at_the_end(const std::string& name) {
    auto remove = [this, name](void*) { remove_containers({name}); };
    return std::unique_ptr<void, decltype(remove)>(this, remove);
  }

  /// The parent of the process whose /proc directory is `process`, while it runs.
  static std::optional<pid_t> parent_of(const std::filesystem::path& process) {
    auto stat = read_regular_file(process / "stat", 64 * 1024);
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    long long parent = 0;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
  }

  /// The process running the staged kiv, once one runs. Processes kiv forked show its command
  /// line too until they run their own program: the one whose parent is no kiv is the run.
  std::optional<pid_t> kiv_process() {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      unsigned long long pid = 0;
      if (!parse_unsigned(entry.path().filename().string(), 0x7fffffff, pid)) continue;
      auto command_line = read_regular_file(entry.path() / "cmdline", 64 * 1024);
      if (!command_line || command_line->substr(0, command_line->find('\0')) != kiv_.string()) continue;
      if (auto parent = parent_of(entry.path())) parents[static_cast<pid_t>(pid)] = *parent;
    }
    for (const auto& [pid, parent] : parents) {
      if (!parents.contains(parent)) return pid;
    }
    return std::nullopt;
  }

  /// The podman that `parent` started, once it runs.
  static std::optional<pid_t> podman_child(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      unsigned long long pid = 0;
      if (!parse_unsigned(entry.path().filename().string(), 0x7fffffff, pid)) continue;
      auto command = read_regular_file(entry.path() / "comm", 1024);
      if (command && *command == "podman\n" && parent_of(entry.path()) == parent) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
  }

  /// A run in the background. Dropped while it still runs (a test that failed before it
  /// ended it), it is ended: its container is removed, which ends podman and so the run, or,
  /// before there is one, kiv is sent SIGTERM; then it is waited for.
  class BackgroundRun {
   public:
    BackgroundRun(KivRunTest& test, std::string script)
        : test_(test), run_(std::async(std::launch::async, [&test, script = std::move(script)] {
            return test.kiv({"--agent", "shell", "--", "-c", script});
          })) {}
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun() {
      if (!run_.valid()) return;
      // The run may not have come as far as its container, or even kiv, yet: each second
      // until it has ended, whichever of the two is there is ended.
      auto next_try = std::chrono::steady_clock::now();
      (void)wait_for_condition([&] {
        if (run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        if (std::chrono::steady_clock::now() >= next_try) {
          if (const std::string name = test_.container_name(); !name.empty()) {
            test_.remove_containers({name});
          } else if (auto pid = test_.kiv_process()) {
            kill(*pid, SIGTERM);
          }
          next_try = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        return false;
      });
      run_.wait();
    }

    /// Waits for the run to end; what it wrote.
    CapturedOutput get() { return run_.get(); }

   private:
    KivRunTest& test_;
    std::future<CapturedOutput> run_;
  };

  /// Starts a run in the background whose container says it started and then waits.
  BackgroundRun start_waiting_run() { return BackgroundRun(*this, "touch started; sleep 1000"); }
};

TEST_F(KivRunTest, ReturnsTheContainersExitCode) {
  auto exited = kiv({"--agent", "shell", "--", "-c", "exit 3"});
  EXPECT_EQ(exited.status.code, 3) << terminal_text(exited.stdout_text);
  // A process in the container killed by a signal: podman reports 128 + the signal, and so
  // does kiv. (The agent's shell is the container's init, which SIGKILL cannot end.)
  auto killed = kiv({"--agent", "shell", "--", "-c", "bash -c 'kill -KILL $$'; exit $?"});
  EXPECT_EQ(killed.status.code, 137) << terminal_text(killed.stdout_text);
  // podman itself ended by a signal: exit code 1.
  auto podman_killed = kiv({"--agent", "shell", "--", "-c", "exit 0"}, {"KILL_PODMAN=1"});
  EXPECT_EQ(podman_killed.status.code, 1) << terminal_text(podman_killed.stdout_text);
}

TEST_F(KivRunTest, MissingKeysAreNamedWithKivSetupBeforeTheContainerSpeaks) {
  const std::string container_says = "the container speaks\n";
  auto run = kiv({"--agent", "shell", "--", "-c", "echo the container speaks"});
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  const std::string setup = "run `kiv setup --config " + shell_quote(config_file().string()) + "` to create it";
  const std::string auth = "warning: auth key file is missing: " + (*home_ / ".ssh/auth").string() +
                           "; pushes over SSH from the sandbox fail without it; " + setup + "\n";
  const std::string signing = "warning: signing key file is missing: " + (*home_ / ".ssh/sign").string() +
                              "; the sandbox signs its commits, so they fail without it; " + setup + "\n";
  const std::size_t spoke = output.find(container_says);
  ASSERT_NE(spoke, std::string::npos) << output;
  for (const std::string& warning : {auth, signing}) {
    const std::size_t at = output.find(warning);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_LT(at, spoke) << output;
    EXPECT_EQ(at, output.rfind(warning)) << "said more than once:\n" << output;
  }

  // A lockdown run uses neither key, and says nothing of them.
  auto lockdown = kiv({"--lockdown", "--agent", "shell", "--", "-c", "echo the container speaks"});
  const std::string lockdown_output = terminal_text(lockdown.stdout_text);
  ASSERT_EQ(lockdown.status.code, 0) << lockdown_output;
  EXPECT_THAT(lockdown_output, HasSubstr(container_says));
  EXPECT_THAT(lockdown_output, Not(HasSubstr("key file is missing")));

  // With the keys made, a run says nothing of them either.
  TerminalRunOptions options;
  options.environment = environment_with_bin();
  options.working_directory = home_->path();
  auto made = run_in_terminal(harness(),
                              {"/bin/sh", "-c",
                               "mkdir -p .ssh && ssh-keygen -q -t ed25519 -N '' -f .ssh/auth && "
                               "ssh-keygen -q -t ed25519 -N '' -f .ssh/sign"},
                              options);
  ASSERT_EQ(made.status.code, 0) << terminal_text(made.stdout_text);
  auto with_keys = kiv({"--agent", "shell", "--", "-c", "echo the container speaks"});
  const std::string with_keys_output = terminal_text(with_keys.stdout_text);
  ASSERT_EQ(with_keys.status.code, 0) << with_keys_output;
  EXPECT_THAT(with_keys_output, HasSubstr(container_says));
  EXPECT_THAT(with_keys_output, Not(HasSubstr("key file")));
}

TEST_F(KivRunTest, WorkspaceIsMountedAtItsHostPathAndFilesBelongToTheUser) {
  // The host user is not the image's uid 1000, yet inside it is the image's dev.
  ASSERT_NE(harness().uid, 1000u);
  auto run = kiv({"--agent", "shell", "--", "-c", "pwd > where; id -u > who; id -un >> who; touch made-inside"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "where"), workspace_.string() + "\n");
  EXPECT_EQ(read_text(workspace_ / "who"), "1000\ndev\n");
  struct stat status {};
  ASSERT_EQ(stat((workspace_ / "made-inside").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, harness().uid);
}

TEST_F(KivRunTest, TheNodeLauncherIsTheHostsReadOnlyFileUnderEachOfItsNames) {
  // For each name: what it is, whether it can be written, whether it is the launcher; then
  // node started through it. The login shell of this image resets PATH, so names are given whole.
  const std::string bin = "/home/dev/.local/bin/";
  auto run = kiv({"--agent", "shell", "--", "-c",
                  "for name in kiv-node-runtime node npm npx corepack; do f=" + bin +
                      "$name; if [ -x \"$f\" ]; then echo \"$name executable\"; else echo \"$name missing\"; fi; "
                      "if (: >> \"$f\") 2>/dev/null; then echo \"$name writable\"; fi; "
                      "cmp -s \"$f\" " +
                      bin + "kiv-node-runtime || echo \"$name differs\"; done > names; cat " + bin +
                      "kiv-node-runtime > launcher; " + bin + "node -e 'console.log(process.version)' > version"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "names"),
            "kiv-node-runtime executable\nnode executable\nnpm executable\nnpx executable\ncorepack executable\n");
  EXPECT_EQ(read_text(workspace_ / "launcher"), asset_source_text("plan/kiv-node-runtime.sh"));
  EXPECT_THAT(read_text(workspace_ / "version"), ::testing::StartsWith("v"));
  // The container's entry script no longer writes it.
  EXPECT_THAT(podman_calls(), Not(HasSubstr("kiv-node-runtime <<")));
  EXPECT_THAT(podman_calls(), Not(HasSubstr("ln -sfn")));
}

TEST_F(KivRunTest, EnvironmentInsideAndSecretsOnlyThroughTheEnvFile) {
  auto run = kiv({"--env", "MY_SETTING=from-cli", "--agent", "shell", "--", "-c", "env > env-inside"},
                 {"KIV_E2E_TOKEN=t0ps3cret"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  std::string inside = read_text(workspace_ / "env-inside");
  EXPECT_THAT(inside, HasSubstr("MY_SETTING=from-cli\n"));
  EXPECT_THAT(inside, HasSubstr("HOME=/home/dev\n"));
  // The login shell of this Debian test image resets PATH; what kiv asks podman for is checked.
  EXPECT_THAT(podman_calls(), HasSubstr(" -e PATH=/home/dev/.local/bin:"));
  EXPECT_THAT(inside, HasSubstr("KIV_GUARD_READ_ROOTS_JSON="));
  EXPECT_THAT(inside, HasSubstr("KIV_E2E_TOKEN=t0ps3cret\n"));
  EXPECT_THAT(podman_calls(), Not(HasSubstr("t0ps3cret")));
  EXPECT_THAT(podman_calls(), Not(HasSubstr("from-cli")));
  EXPECT_THAT(podman_calls(), HasSubstr("--env-file"));
  // The environment file is gone once the run returned.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_->path() / "run")) {
    EXPECT_THAT(entry.path().filename().string(), Not(::testing::StartsWith("kiv-env.")));
  }
}

TEST_F(KivRunTest, OrdinaryRunsHaveNoCapabilitiesAndRootRunsAreUidZero) {
  auto ordinary = kiv(
      {"--agent", "shell", "--", "-c", "grep -E '^(CapEff|NoNewPrivs)' /proc/self/status > status; id -u >> status"});
  ASSERT_EQ(ordinary.status.code, 0) << terminal_text(ordinary.stdout_text);
  std::string status = read_text(workspace_ / "status");
  EXPECT_THAT(status, HasSubstr("CapEff:\t0000000000000000"));
  EXPECT_THAT(status, HasSubstr("NoNewPrivs:\t1"));
  EXPECT_THAT(status, HasSubstr("\n1000\n"));

  auto root = kiv({"--root", "--agent", "shell", "--", "-c", "id -u > root-id"});
  ASSERT_EQ(root.status.code, 0) << terminal_text(root.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "root-id"), "0\n");
}

TEST_F(KivRunTest, TheSandboxCannotSetSetIdBitsWhileOrdinaryModesWork) {
  // Each way a mode reaches a file: coreutils' chmod, python's chmod, creation with a mode.
  write_text(workspace_ / "probe.py",
             "import os\n"
             "def attempt(what, action):\n"
             "    try:\n"
             "        action()\n"
             "        print(what + ': done')\n"
             "    except OSError as error:\n"
             "        print(what + ': ' + os.strerror(error.errno))\n"
             "open('f', 'w').close()\n"
             "os.mkdir('d')\n"
             "attempt('chmod 4755', lambda: os.chmod('f', 0o4755))\n"
             "attempt('chmod 2755', lambda: os.chmod('f', 0o2755))\n"
             "attempt('chmod 755', lambda: os.chmod('f', 0o755))\n"
             "attempt('chmod g+s directory', lambda: os.chmod('d', 0o2755))\n"
             "attempt('create 4755', lambda: os.close(os.open('c', os.O_CREAT | os.O_WRONLY, 0o4755)))\n"
             "attempt('create 644', lambda: os.close(os.open('p', os.O_CREAT | os.O_WRONLY, 0o644)))\n");
  give_to_test_user(harness(), workspace_);
  auto run =
      kiv({"--agent", "shell", "--", "-c",
           "python3 probe.py > modes; touch g; chmod u+s g 2>> modes; chmod 700 g; echo \"chmod 700: $?\" >> modes"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "modes"),
            "chmod 4755: Operation not permitted\n"
            "chmod 2755: Operation not permitted\n"
            "chmod 755: done\n"
            "chmod g+s directory: Operation not permitted\n"
            "create 4755: Operation not permitted\n"
            "create 644: done\n"
            "chmod: changing permissions of 'g': Operation not permitted\n"
            "chmod 700: 0\n");
  EXPECT_EQ(mode_of(workspace_ / "f"), 0755u);
  EXPECT_EQ(mode_of(workspace_ / "g"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "c"));
  EXPECT_THAT(podman_calls(),
              HasSubstr(" --security-opt=seccomp=" + (home_->path() / "run/kiv/kiv-seccomp.").string()));
  EXPECT_THAT(terminal_text(run.stdout_text), Not(HasSubstr("set-user-id")));
}

TEST_F(KivRunTest, WithoutASeccompProfileASetIdBitIsClearedAfterTheRunWithAWarning) {
  // Podman's configuration as the harness has it, with seccomp turned off.
  std::string unconfined = read_text(harness().containers_conf);
  const std::string table = "[containers]\n";
  const std::string setting = "seccomp_profile = \"unconfined\"\n";
  auto at = unconfined.find(table);
  if (at == std::string::npos) {
    unconfined += "\n" + table + setting;
  } else {
    unconfined.insert(at + table.size(), setting);
  }
  write_text(home_->path() / "unconfined.conf", unconfined);
  give_to_test_user(harness(), home_->path());
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  const std::vector<Case> cases = {
      {"seccomp off", {}, {"CONTAINERS_CONF=" + (home_->path() / "unconfined.conf").string()}},
      {"root run", {"--root"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    for (std::string word : {"--agent", "shell", "--", "-c", "touch f; chmod 4755 f && stat -c %a f > inside"}) {
      arguments.push_back(word);
    }
    auto run = kiv(arguments, c.environment);
    ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
    EXPECT_EQ(read_text(workspace_ / "inside"), "4755\n");
    EXPECT_EQ(mode_of(workspace_ / "f"), 0755u);
    EXPECT_THAT(terminal_text(run.stdout_text),
                HasSubstr("warning: the sandbox set the set-user-id or set-group-id bit on " +
                          (workspace_ / "f").string() + "; kiv cleared it\n"));
    EXPECT_THAT(podman_calls(), Not(HasSubstr("seccomp=")));
    std::filesystem::remove(workspace_ / "f");
  }
}

TEST_F(KivRunTest, RejectedNetworkModeIsRetriedOnceWithTheFallback) {
  auto run = kiv({"--agent", "shell", "--", "-c", "exit 0"}, {"REJECT_NETWORK=slirp4netns:allow_host_loopback=false"});
  std::string output = terminal_text(run.stdout_text);
  EXPECT_THAT(output, HasSubstr("[kiv] Podman rejected --network=slirp4netns:allow_host_loopback=false; retrying with "
                                "--network=pasta\n"));
  std::string calls = podman_calls();
  std::size_t runs = 0;
  for (std::size_t at = calls.find("run --rm -it"); at != std::string::npos; at = calls.find("run --rm -it", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 2u);  // the first run and exactly one retry (plus one network probe)
  EXPECT_THAT(calls, HasSubstr("--network pasta --name"));
}

TEST_F(KivRunTest, TeardownLeavesNothingBehind) {
  auto run = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  // A run that ends by itself removes nothing by force (nor does anything on its behalf).
  const std::string calls = podman_calls();
  for (std::string_view line : split_lines(calls)) EXPECT_FALSE(line.starts_with("rm ")) << line;
  // No container of this run is left.
  TerminalRunOptions options;
  options.environment = podman_environment(harness(), home_->path());
  auto listed = run_in_terminal(harness(), {"/usr/bin/podman", "ps", "-a", "--format", "{{.Names}}"}, options);
  std::string name_prefix = "kiv-" + workspace_.filename().string();
  EXPECT_THAT(terminal_text(listed.stdout_text), Not(HasSubstr(name_prefix)));
  // No per-run file or directory in the runtime directory.
  for (const auto& path : run_files_left(home_->path() / "run/kiv")) {
    ADD_FAILURE() << "left behind: " << path;
  }
  // No lease is held: an exclusive lock on every lease file succeeds.
  std::filesystem::path store = home_->path() / ".cache/kiv/agent-runtimes";
  ASSERT_TRUE(std::filesystem::exists(store));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
    if (entry.path().extension() != ".lease") continue;
    auto check = run_captured({"flock", "-n", "-x", entry.path().string(), "true"});
    ASSERT_TRUE(check.has_value());
    EXPECT_TRUE(check->status.success()) << entry.path();
  }
}

TEST_F(KivRunTest, AKilledRunLeavesNothingBehind) {
  auto run = start_waiting_run();
  ASSERT_TRUE(wait_for_file(workspace_ / "started", std::chrono::seconds(90)));
  auto pid = kiv_process();
  ASSERT_TRUE(pid.has_value());
  const std::string suffix = "-" + std::to_string(*pid);
  const std::filesystem::path runtime = home_->path() / "run/kiv";
  // The run has bridge directories that a killed run cannot remove itself.
  bool bridges = false;
  for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
    bridges = bridges || entry.path().filename().string().ends_with(suffix);
  }
  EXPECT_TRUE(bridges);
  const std::string name = container_name();
  ASSERT_FALSE(name.empty()) << podman_calls();
  auto cleanup = removed_at_the_end(name);
  ASSERT_THAT(containers(), HasSubstr(name));

  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(wait_for_condition([&] { return containers().find(name) == std::string::npos; }))
      << containers() << "\npodman calls:\n"
      << podman_calls();
  (void)run.get();

  auto next = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  EXPECT_EQ(next.status.code, 0) << terminal_text(next.stdout_text);
  // The census of the workspace is kept on purpose, for the next run to start from.
  for (const auto& left : test_support::run_files_left(runtime)) ADD_FAILURE() << "left behind: " << left;
}

TEST_F(KivRunTest, AKilledKivNeverLeavesItsContainerRunningHoweverItWasEnded) {
  // The container's init ignores SIGTERM, and kiv may be killed while its own removal runs:
  // what `runuser`, `su` and `timeout -k` send.
  struct Case {
    const char* what;
    bool term;
    std::optional<std::chrono::milliseconds> kill_after;
  };
  const Case cases[] = {
      {"TERM only", true, std::nullopt},
      {"KILL only", false, std::chrono::milliseconds(0)},
      {"TERM, KILL 0.2 s later", true, std::chrono::milliseconds(200)},
      {"TERM, KILL 1 s later", true, std::chrono::seconds(1)},
      {"TERM, KILL 2 s later", true, std::chrono::seconds(2)},
      {"TERM, KILL 3 s later", true, std::chrono::seconds(3)},
      {"TERM, KILL 4 s later", true, std::chrono::seconds(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(workspace_ / "started");
    std::filesystem::remove(podman_calls_file());
    BackgroundRun run(*this, "trap '' TERM; touch started; sleep 1000");
    ASSERT_TRUE(wait_for_file(workspace_ / "started", std::chrono::seconds(90)));
    auto pid = kiv_process();
    ASSERT_TRUE(pid.has_value());
    const std::string name = container_name();
    ASSERT_FALSE(name.empty()) << podman_calls();
    auto cleanup = removed_at_the_end(name);

    if (c.term) {
      ASSERT_EQ(kill(*pid, SIGTERM), 0);
    }
    // The gap between the two signals is the scenario under test.
    if (c.kill_after) {
      std::this_thread::sleep_for(*c.kill_after);
      kill(*pid, SIGKILL);
    }
    (void)run.get();
    // The dedicated ssh-agent is meant to stay for later runs.
    stop_dedicated_ssh_agent(*home_ / ".cache/kiv");
    EXPECT_TRUE(wait_for_condition([&] { return processes_of_home(home_->path()).empty(); }))
        << ::testing::PrintToString(processes_of_home(home_->path())) << "\npodman calls:\n"
        << podman_calls();
    EXPECT_THAT(containers(), Not(HasSubstr(name)));
  }
}

TEST_F(KivRunTest, ASigintSentWithKillIsPassedOnAndTheRunEndsWith130) {
  auto run = start_waiting_run();
  ASSERT_TRUE(wait_for_file(workspace_ / "started", std::chrono::seconds(90)));
  auto pid = kiv_process();
  ASSERT_TRUE(pid.has_value());
  const std::string name = container_name();
  ASSERT_FALSE(name.empty()) << podman_calls();
  auto cleanup = removed_at_the_end(name);

  ASSERT_EQ(kill(*pid, SIGINT), 0);
  CapturedOutput ended = run.get();
  EXPECT_EQ(ended.status.code, 130) << terminal_text(ended.stdout_text);
  EXPECT_THAT(terminal_text(ended.stdout_text), HasSubstr("[kiv] stopped podman after SIGINT\n"));
  EXPECT_THAT(containers(), Not(HasSubstr(name)));
}

TEST_F(KivRunTest, APodmanThatCannotCheckTheImageStopsTheRunWithoutABuild) {
  auto run = kiv({"--agent", "shell", "--", "-c", "exit 0"}, {"FAIL_IMAGE_EXISTS=1"});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_THAT(terminal_text(run.stdout_text), HasSubstr("error: could not check image: Error: database is locked\n"));
  EXPECT_THAT(terminal_text(run.stdout_text), Not(HasSubstr("Building sandbox image")));
  EXPECT_THAT(podman_calls(), HasSubstr("image exists"));
  EXPECT_THAT(podman_calls(), Not(HasSubstr("build ")));
  EXPECT_THAT(podman_calls(), Not(HasSubstr("run --rm -it")));
}

TEST_F(KivRunTest, APodmanKilledDuringTheRunIsReportedAndItsContainerRemoved) {
  auto run = start_waiting_run();
  ASSERT_TRUE(wait_for_file(workspace_ / "started", std::chrono::seconds(90)));
  auto pid = kiv_process();
  ASSERT_TRUE(pid.has_value());
  auto podman = podman_child(*pid);
  ASSERT_TRUE(podman.has_value());
  const std::string name = container_name();
  ASSERT_FALSE(name.empty()) << podman_calls();
  auto cleanup = removed_at_the_end(name);

  ASSERT_EQ(kill(*podman, SIGKILL), 0);
  CapturedOutput ended = run.get();
  EXPECT_EQ(ended.status.code, 1);
  EXPECT_THAT(terminal_text(ended.stdout_text), HasSubstr("error: podman ended by signal 9\n"));
  EXPECT_THAT(containers(), Not(HasSubstr(name)));
}

TEST_F(KivRunTest, LockdownRunsWithScratchTmpfsAndNoBridges) {
  auto run = kiv({"--lockdown", "--agent", "shell", "--", "-c",
                  "cat /proc/mounts > mounts; echo \"lockdown=$KIV_LOCKDOWN\" >> mounts"});
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  std::string mounts = read_text(workspace_ / "mounts");
  EXPECT_THAT(mounts, HasSubstr("tmpfs /tmp tmpfs"));
  EXPECT_THAT(mounts, HasSubstr("tmpfs /var/tmp tmpfs"));
  EXPECT_THAT(mounts, HasSubstr("tmpfs /run tmpfs"));
  EXPECT_THAT(mounts, HasSubstr("lockdown=1\n"));
  EXPECT_THAT(mounts, Not(HasSubstr(" /run/kiv-")));
  EXPECT_THAT(podman_calls(), HasSubstr("--network slirp4netns:allow_host_loopback=false"));
  for (const auto& path : run_files_left(home_->path() / "run/kiv")) {
    ADD_FAILURE() << "left behind: " << path;
  }
}

TEST_F(KivRunTest, BrowserDevToolsPortIsReachableOnlyFromBrowserRuns) {
  // A stand-in browser: announces a port in its profile and answers on 127.0.0.1 there.
  const int port = test_support::free_loopback_port();
  write_text(bin_ / "fake-browser",
             "#!/usr/bin/python3\nimport os, socket, sys\n"
             "profile = [a.split('=', 1)[1] for a in sys.argv if a.startswith('--user-data-dir=')][0]\n"
             "server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "server.bind(('127.0.0.1', " +
                 std::to_string(port) +
                 ")); server.listen(8)\n"
                 "open(os.path.join(profile, 'DevToolsActivePort'), 'w').write('" +
                 std::to_string(port) +
                 "\\n/devtools/browser/fake\\n')\n"
                 "while True:\n    connection, _ = server.accept()\n"
                 // Read the request before answering: closing with unread data resets the connection.
                 "    request = b''\n"
                 "    while b'\\r\\n\\r\\n' not in request:\n"
                 "        chunk = connection.recv(4096)\n"
                 "        if not chunk: break\n"
                 "        request += chunk\n"
                 "    connection.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\nfake-devtools'); connection.close()\n",
             0755);
  std::string config = read_text(*home_ / "config.toml");
  write_text(*home_ / "config.toml", config + "[browser]\nenabled = true\ncommand = \"" +
                                         (bin_ / "fake-browser").string() +
                                         "\"\nprofile_dir = \"~/browser-profile\"\nstartup_timeout_ms = 20000\n");
  give_to_test_user(harness(), home_->path());
  std::string fetch =
      "python3 -c \"import urllib.request, sys; sys.stdout.write(urllib.request.urlopen("
      "'http://10.0.2.2:" +
      std::to_string(port) +
      "/json/version', timeout=5).read().decode())\" "
      "> reached 2>&1; echo \"exit=$?\" >> reached";

  auto browser = kiv({"--browser", "--agent", "shell", "--", "-c", fetch});
  ASSERT_EQ(browser.status.code, 0) << terminal_text(browser.stdout_text);
  EXPECT_THAT(read_text(workspace_ / "reached"), HasSubstr("fake-devtools"));
  // The browser was stopped and its session profile removed.
  std::filesystem::path sessions = home_->path() / "browser-profile/sessions";
  ASSERT_TRUE(std::filesystem::exists(sessions));
  EXPECT_TRUE(std::filesystem::is_empty(sessions));

  // An ordinary run cannot reach the host's loopback, even while something listens there.
  write_text(*home_ / "config.toml", config);
  give_to_test_user(harness(), home_->path());
  std::filesystem::path listener_profile = home_->make_directory("listener-profile");
  auto listener =
      Child::spawn(SpawnRequest({(bin_ / "fake-browser").string(), "--user-data-dir=" + listener_profile.string()}));
  ASSERT_TRUE(listener.has_value());
  // It listens once it has written its port file.
  ASSERT_TRUE(wait_for_file(listener_profile / "DevToolsActivePort"));
  auto ordinary = kiv({"--agent", "shell", "--", "-c", fetch});
  EXPECT_THAT(read_text(workspace_ / "reached"), Not(HasSubstr("fake-devtools")));
  EXPECT_THAT(podman_calls(), HasSubstr("--network slirp4netns:allow_host_loopback=false"));
}

/// A user's world before kiv ever ran in it: no configuration yet.
using FirstRunTest = UserWorldTest;

TEST_F(FirstRunTest, OneAgentsFirstRunStopsOnceNamingEveryMissingHomeWithBothWaysOn) {
  give_to_test_user(harness(), home_->path());
  TerminalRunOptions options;
  options.environment = environment_with_bin();
  options.working_directory = workspace_;
  options.columns = 250;
  auto first = run_in_terminal(harness(), {kiv_.string(), "--agent", "gemini"}, options);
  const std::string output = terminal_text(first.stdout_text);
  EXPECT_EQ(first.status.code, 1) << output;
  const std::string h = home_->path().string();
  EXPECT_THAT(output, HasSubstr("Created default config: " + h +
                                "/.config/kiv/config.toml\nEvery agent is enabled in it: pi, claude, codex, gemini, "
                                "opencode. Take the ones you do not use out of [sandbox].enabled_agents with `kiv "
                                "config`.\n"));
  auto home = [&](const std::string& name, const std::string& agent, const std::string& command) {
    return "  " + h + "/" + name + " (home of " + agent + "); create it with: " + command + " " + h + "/" + name + "\n";
  };
  EXPECT_THAT(output, HasSubstr("error: required mount sources missing:\n" + home(".claude.json", "claude", "touch") +
                                home(".claude", "claude", "mkdir -p") + home(".codex", "codex", "mkdir -p") +
                                home(".pi", "pi", "mkdir -p") + home(".config/opencode", "opencode", "mkdir -p") +
                                home(".gemini", "gemini", "mkdir -p") +
                                "create them, or take the agents you do not use (claude, codex, pi, opencode) out of "
                                "[sandbox].enabled_agents with `kiv config`; gemini needs its home, as this run starts "
                                "it\n"));
  // One stop says it all.
  EXPECT_EQ(output.find("error:"), output.rfind("error:")) << output;
  EXPECT_FALSE(std::filesystem::exists(*home_ / ".gemini"));

  // Both ways on together: the other agents out, gemini's home made. The run then goes past
  // the homes, to the agent that is not installed yet.
  const std::filesystem::path config = *home_ / ".config/kiv/config.toml";
  std::string text = read_text(config);
  const std::string all = "enabled_agents = [\"pi\", \"claude\", \"codex\", \"gemini\", \"opencode\"]";
  ASSERT_NE(text.find(all), std::string::npos) << text;
  text.replace(text.find(all), all.size(), "enabled_agents = [\"gemini\"]");
  write_text(config, text);
  home_->make_directory(".gemini");
  give_to_test_user(harness(), home_->path());
  auto next = run_in_terminal(harness(), {kiv_.string(), "--agent", "gemini"}, options);
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 1) << next_output;
  EXPECT_THAT(next_output, Not(HasSubstr("required mount source")));
  EXPECT_THAT(next_output, HasSubstr("run `kiv update-agents` to install it")) << next_output;
}

TEST_F(KivRunTest, AMissingAgentHomeFileIsMadeWithTheCommandTheMessageNames) {
  write_config(sandbox_toml({.image = harness().image}) +
               "enabled_agents = [\"claude\"]\n[clipboard]\nenabled = false\n"
               "[[agent_mount]]\nhost = \"~/.claude.json\"\ncontainer = \"/home/dev/.claude.json\"\n"
               "mode = \"rw\"\nkind = \"file\"\n");
  const std::filesystem::path home_file = *home_ / ".claude.json";
  auto missing = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  const std::string output = terminal_text(missing.stdout_text);
  EXPECT_EQ(missing.status.code, 1) << output;
  EXPECT_THAT(output, HasSubstr("required mount source missing:\n  " + home_file.string() +
                                " (home of claude); create it with: touch " + home_file.string() + "\n"));

  // Doing what it says makes the file the agent expects.
  TerminalRunOptions options;
  options.environment = environment_with_bin();
  options.working_directory = home_->path();
  auto touched = run_in_terminal(harness(), {"/bin/sh", "-c", "touch " + home_file.string()}, options);
  ASSERT_EQ(touched.status.code, 0) << terminal_text(touched.stdout_text);
  auto run = kiv({"--agent", "shell", "--", "-c", "test -f /home/dev/.claude.json"});
  EXPECT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
}

}  // namespace
}  // namespace kiv::test_support::e2e
