/*
 * Tests a whole agent run, partly through the kiv program and partly by calling run_agent in this
 * process. The fixture gives run_agent a configuration, fake host services and a fake podman
 * script, all inside a temporary directory. Services note their start and stop in a shared log,
 * the fake podman leaves its calls in a file, and messages to stderr are captured, so the tests
 * compare these three with the exit code. Many cases make one step fail or raise a signal and
 * check what still runs, in which order things stop and which files remain. The last test signals
 * kiv while it waits at the trust question.
 */
#include "run/run_agent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_podman.h"
#include "support/git_repo.h"
#include "support/kiv_on_terminal.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::capture_stderr;
using test_support::FakePodmanTest;
using test_support::read_text;
using test_support::run_kiv;
using test_support::TempDir;
using test_support::user_environment;
using test_support::write_text;

TEST(KivRun, FlagProblemsExitTwoBeforeTheConfigurationIsRead) {
  TempDir home;
  // Several flags are combined, yet the expected text is a single message. The home directory
  // starts empty, so the missing file checked below shows that the run ended before a
  // configuration was written there.
  auto result = run_kiv({"--agent", "pi", "--lockdown", "--browser", "--root"}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 2);
  EXPECT_EQ(result.stderr_text, "error: --lockdown cannot be combined with --browser\n");
  EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/config.toml"));

  auto keep = run_kiv({"--agent", "pi", "--psp-keep"}, user_environment(home.path()));
  EXPECT_EQ(keep.status.code, 2);
  EXPECT_EQ(keep.stderr_text, "error: --psp-keep requires --psp\n");
}

TEST(KivRun, ADisabledAgentExitsTwo) {
  TempDir home;
  // The empty enabled_agents list is what disables codex. The other paths need not exist, because
  // the run ends before it uses them.
  write_text(home / "c.toml",
             "[sandbox]\nimage = \"i\"\ncontainerfile = \"/c\"\ncache_dir = \"" + (home / "cache").string() +
                 "\"\ngitconfig_path = \"/g\"\nauth_key = \"/a\"\nsign_key = \"/s\"\nenabled_agents = []\n");
  auto result = run_kiv({"--agent", "codex", "--config", (home / "c.toml").string()}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 2);
  EXPECT_TRUE(result.stderr_text.starts_with("error: agent 'codex' is disabled by [sandbox].enabled_agents in " +
                                             (home / "c.toml").string()));
}

/// A fake host service: it owns a directory and notes when it is dropped.
class FakeService : public HostUiService {
 public:
  // The log is shared with the fixture, so the destructor can still write to it whenever the run
  // drops the service. Creating a real directory lets the tests see whether the run cleans up.
  FakeService(std::string name, std::filesystem::path directory, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), directory_(std::move(directory)), log_(std::move(log)) {
    std::filesystem::create_directories(directory_);
    log_->push_back("start " + name_);
  }
  // The entry is added when the object is destroyed, so the order of the stop lines is the order
  // in which run_agent let its services go.
  ~FakeService() override {
    std::filesystem::remove_all(directory_);
    log_->push_back("stop " + name_);
  }
  const std::filesystem::path& directory() const override { return directory_; }
  const std::string& session_id() const override { return name_; }
  const std::filesystem::path& diagnostics_log() const override { return directory_; }
  HostUiEndpoint endpoint() const override { return HostUiEndpoint{directory_ / "host-ui.sock", 0}; }

 private:
  std::string name_;
  std::filesystem::path directory_;
  std::shared_ptr<std::vector<std::string>> log_;
};

/// A run in a temporary world: its own configuration, runtime directory, cache, working
/// directory and a fake podman whose containers exit 3.
class RunAgentTest : public FakePodmanTest {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is saved here and put back in
    // TearDown for the tests that follow.
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::create_directories(temp_ / "work");
    std::filesystem::current_path(temp_ / "work");
    // Codex is the one enabled agent. The host UI is switched on so that its failing starter below
    // is reached, and the clipboard is off.
    write_text(temp_ / "config.toml",
               "[sandbox]\nimage = \"localhost/img\"\ncontainerfile = \"" + (temp_ / "ctx/Containerfile").string() +
                   "\"\ncache_dir = \"" + (temp_ / "cache").string() + "\"\ngitconfig_path = \"" +
                   (temp_ / "gitconfig").string() + "\"\nauth_key = \"" + (temp_ / "auth").string() +
                   "\"\nsign_key = \"" + (temp_ / "sign").string() +
                   "\"\nenabled_agents = [\"codex\"]\n[host_ui]\nenabled = true\n[clipboard]\nenabled = false\n");
    // Codex installed in the cache's runtime (the layout before generations).
    write_text(temp_ / "cache/pnpm-home/codex", "#!/bin/sh\n", 0755);
    // An exit code of 3 differs from kiv's own 1 and 2, so a test that sees 3 knows the container
    // ran and its code was passed on.
    install("exit 3");
    // Starts from the real providers and then replaces those that would touch the user's secrets,
    // agents or windows. The assignments have to follow this line, or it would overwrite them. A
    // test can replace a provider again before it calls run.
    services_ = ServiceProviders::available();
    services_.resolve_secrets = [](const Config&) { return ResolvedSecrets{}; };
    services_.ensure_ssh_agent = [](const Config&) -> Result<SshAgentSetup> { return fail("no ssh-agent here"); };
    services_.start_host_ui = [this](const ServiceProviders::Location&, const std::string&,
                                     const HostUiConfig&) -> Result<std::unique_ptr<HostUiService>> {
      return fail("no window tool");
    };
    // The log pointer is read when the service starts, and the directory name carries the process
    // id, as the tests expect in podman's mounts.
    services_.start_webview_relay =
        [this](const ServiceProviders::Location& at) -> Result<std::unique_ptr<HostService>> {
      return std::make_unique<FakeService>(
          "relay", at.runtime_dir / ("kiv-webview-relay-" + std::to_string(at.process_id)), log_);
    };
    services_.write_webview_relay_assets = [](const std::filesystem::path&) -> Result<void> { return {}; };
    // Notes which relay socket the run offered. It stays empty both when the proxy is not started
    // and when it is started without a relay.
    services_.start_auth_proxy = [this](const ServiceProviders::Location& at, const std::vector<std::string>&,
                                        const std::optional<std::filesystem::path>& relay_socket,
                                        const std::optional<HostUiEndpoint>&) -> Result<std::unique_ptr<HostService>> {
      relay_socket_ = relay_socket;
      return std::make_unique<FakeService>("auth proxy",
                                           at.runtime_dir / ("kiv-auth-proxy-" + std::to_string(at.process_id)), log_);
    };
    services_.write_auth_proxy_shim = [](const std::filesystem::path&) -> Result<void> { return {}; };
  }
  // Leaves the temporary directory before the fixture's members, and that directory with them, are
  // destroyed.
  void TearDown() override { std::filesystem::current_path(previous_directory_); }

  RunArgs args(AgentKind agent = AgentKind::codex) const {
    RunArgs run;
    run.agent = agent;
    run.config_path = (temp_ / "config.toml").string();
    return run;
  }

  RunHost run_host() const {
    RunHost run;
    // The real warden: this test program does not answer its entry.
    run.warden_program = KIV_BINARY;
    run.podman = host();
    // Sends podman's progress to stderr, so it lands in printed_ together with the run's own
    // messages.
    run.podman.progress = print_progress_to_stderr;
    run.facts = run.podman.facts;
    return run;
  }

  // Runs the agent in this process and returns its exit code, leaving the messages in printed_.
  // The initial -1 matches no expected code, so a run that sets none cannot pass. Each call
  // replaces the text of the one before.
  int run(const RunArgs& request) {
    int code = -1;
    printed_ = capture_stderr([&] { code = run_agent(request, RunWorkingDirectory::start(), services_, run_host()); });
    return code;
  }

  std::filesystem::path runtime_dir() const { return temp_ / "run" / "kiv"; }

  std::filesystem::path previous_directory_;
  ServiceProviders services_;
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  std::optional<std::filesystem::path> relay_socket_;
  std::string printed_;
};

TEST_F(RunAgentTest, AFailingServiceIsAWarningAndServicesStopNewestFirst) {
  EXPECT_EQ(run(args()), 3);
  EXPECT_NE(printed_.find("warning: host UI: no window tool\n"), std::string::npos) << printed_;
  // The failed host UI must show up as a warning alone, and the container's own exit code above
  // must survive it.
  EXPECT_EQ(printed_.find("error:"), std::string::npos) << printed_;
  // The proxy is started with the relay's socket, so it has to stop before the relay does. Start
  // order relay, proxy therefore gives stop order proxy, relay.
  EXPECT_EQ(*log_, (std::vector<std::string>{"start relay", "start auth proxy", "stop auth proxy", "stop relay"}));
  // run_agent runs inside the test program, so the process id in the name is the test's own.
  EXPECT_EQ(relay_socket_, runtime_dir() / ("kiv-webview-relay-" + std::to_string(getpid())) / "relay.sock");
  // Their directories are gone, and the run's environment file with them.
  for (const auto& path : test_support::run_files_left(runtime_dir())) ADD_FAILURE() << path;
  std::string podman_calls = read_text(temp_ / "calls");
  EXPECT_NE(podman_calls.find("-v " + (runtime_dir() / ("kiv-auth-proxy-" + std::to_string(getpid()))).string() +
                              ":/run/kiv-auth-proxy:rw"),
            std::string::npos)
      << podman_calls;
  // The Node launcher the host wrote, gone with the run's other files.
  EXPECT_NE(podman_calls.find("-v " + (runtime_dir() / ("kiv-node-runtime." + std::to_string(getpid()))).string() +
                              ":/home/dev/.local/bin/node:ro"),
            std::string::npos)
      << podman_calls;
}

TEST_F(RunAgentTest, AnSshAgentItCouldNotRecordIsStoppedOnceTheContainerAndTheServicesAreDone) {
  const std::filesystem::path socket = temp_ / "cache/ssh-agent.sock";
  services_.ensure_ssh_agent = [this, socket](const Config&) -> Result<SshAgentSetup> {
    // The last member starts empty and is filled in the next statement, because it is built in
    // place from the agent's details and the function that stops it.
    SshAgentSetup setup{socket, {"could not persist agent env: disk full"}, std::nullopt};
    setup.unrecorded.emplace(SshAgentEnv{socket, 4242}, [this](const SshAgentEnv& agent) {
      log_->push_back(fmt::format("stop agent {}", agent.pid));
    });
    return setup;
  };
  EXPECT_EQ(run(args()), 3) << printed_;
  EXPECT_NE(printed_.find("warning: could not persist agent env: disk full\n"), std::string::npos) << printed_;
  // The agent comes last because the container has its socket mounted and must be finished with it
  // first.
  EXPECT_EQ(*log_, (std::vector<std::string>{"start relay", "start auth proxy", "stop auth proxy", "stop relay",
                                             "stop agent 4242"}));
  EXPECT_NE(read_text(temp_ / "calls").find("-v " + socket.string() + ":/ssh-agent"), std::string::npos);
}

TEST_F(RunAgentTest, AnAuthProxyWithoutItsShimIsStoppedBeforePodman) {
  services_.write_auth_proxy_shim = [](const std::filesystem::path&) -> Result<void> { return fail("disk full"); };
  EXPECT_EQ(run(args()), 3) << printed_;
  EXPECT_NE(printed_.find("warning: auth proxy shim write failed: disk full\n"), std::string::npos) << printed_;
  // A normal run leaves this same list, so the log cannot tell when the proxy stopped. The check
  // on podman's calls below does that.
  EXPECT_EQ(*log_, (std::vector<std::string>{"start relay", "start auth proxy", "stop auth proxy", "stop relay"}));
  // The container mounts no shim that is not there.
  EXPECT_EQ(read_text(temp_ / "calls").find("kiv-auth-proxy"), std::string::npos);
}

TEST_F(RunAgentTest, AWebviewRelayWithoutItsFilesIsStoppedBeforePodman) {
  // The relay itself starts well and writes its log entry; it is the step after it that fails.
  services_.write_webview_relay_assets = [](const std::filesystem::path&) -> Result<void> { return fail("disk full"); };
  EXPECT_EQ(run(args()), 3) << printed_;
  EXPECT_NE(printed_.find("warning: webview relay assets write failed: disk full\n"), std::string::npos) << printed_;
  // The auth proxy is not offered a relay that is gone.
  EXPECT_EQ(*log_, (std::vector<std::string>{"start relay", "stop relay", "start auth proxy", "stop auth proxy"}));
  EXPECT_EQ(relay_socket_, std::nullopt);
  // Both the mounts and the environment variables of the relay must be left out, or the container
  // would be pointed at files that do not exist.
  std::string podman_calls = read_text(temp_ / "calls");
  EXPECT_EQ(podman_calls.find("kiv-webview"), std::string::npos) << podman_calls;
  EXPECT_EQ(podman_calls.find("KIV_WEBVIEW"), std::string::npos) << podman_calls;
}

TEST_F(RunAgentTest, AnEnabledAgentMissingFromTheRuntimeStopsBeforePodmanNamingTheUpdate) {
  // Undoes the installation made by SetUp, while codex stays enabled in the configuration.
  std::filesystem::remove(temp_ / "cache/pnpm-home/codex");
  EXPECT_EQ(run(args()), 1);
  EXPECT_NE(printed_.find("Codex is enabled but not installed in the agent runtime " + (temp_ / "cache").string() +
                          "; run `kiv update-agents` to install it\n"),
            std::string::npos)
      << printed_;
  // The fake podman creates this file on its first call, so its absence means that podman was not
  // called at all.
  EXPECT_FALSE(std::filesystem::exists(temp_ / "calls"));
  // The shell needs no launcher.
  EXPECT_EQ(run(args(AgentKind::shell)), 3) << printed_;
}

TEST_F(RunAgentTest, LockdownStartsNoService) {
  RunArgs request = args(AgentKind::shell);
  request.lockdown = true;
  EXPECT_EQ(run(request), 3) << printed_;
  // Both fake services write to the log as soon as they start, so an empty log rules them out.
  EXPECT_TRUE(log_->empty());
  EXPECT_EQ(relay_socket_, std::nullopt);
  EXPECT_EQ(read_text(temp_ / "calls").find("kiv-node-runtime"), std::string::npos);
}

TEST_F(RunAgentTest, OnePasswordItemsWithoutTheirBootstrapEndTheRunBeforePodman) {
  // The other service failures in these tests end in a warning. This one has to end the run, since
  // items were asked for that the container could not get without the bootstrap.
  services_.write_onepassword_bootstrap = [](const std::filesystem::path&) -> Result<std::unique_ptr<HostService>> {
    return fail("no python3");
  };
  RunArgs request = args();
  request.op_secret_sets = {"vault/item"};
  EXPECT_EQ(run(request), 1);
  EXPECT_TRUE(printed_.ends_with("error: failed to prepare 1Password bootstrap asset: no python3\n")) << printed_;
  // The first and the last match are at the same place, so the message occurs once. The check
  // above has already made sure that it occurs.
  EXPECT_EQ(printed_.find("error:"), printed_.rfind("error:"));  // printed once
  EXPECT_FALSE(std::filesystem::exists(temp_ / "calls"));
  // The services were up before the bootstrap failed, so leaving early must still stop them in the
  // usual order.
  EXPECT_EQ(*log_, (std::vector<std::string>{"start relay", "start auth proxy", "stop auth proxy", "stop relay"}));
}

TEST_F(RunAgentTest, ASignalBeforePodmanStartsEndsTheRunAndRestoresTheHandlers) {
  struct sigaction before {};
  // With no new action given, sigaction just reports the current one, which is compared again at
  // the end.
  sigaction(SIGTERM, nullptr, &before);
  // Raises the signal in the middle of starting the services. raise returns after the handler has
  // run, so the run has noted the signal by the time this starter fails. Without the run's
  // handler, SIGTERM would end the whole test program.
  services_.start_webview_relay = [](const ServiceProviders::Location&) -> Result<std::unique_ptr<HostService>> {
    ::raise(SIGTERM);
    return fail("interrupted");
  };
  // SIGTERM is 15, so the expected code is 143.
  EXPECT_EQ(run(args()), 128 + SIGTERM);
  EXPECT_TRUE(printed_.ends_with("error: interrupted by signal 15 before the container started\n")) << printed_;
  // Looks for the container's own command, since other podman calls may come before it.
  EXPECT_EQ(read_text(temp_ / "calls").find("run --rm -it"), std::string::npos);
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(RunAgentTest, ASignalDuringTheRunIsPassedOnToPodmanAndTheRunCleansUp) {
  // The container's podman is told of the signal and ends on it; the run exits 128 + 15.
  install(
      "trap 'echo passed-on >> \"$(dirname \"$log\")/calls\"; exit 143' TERM; kill -TERM $PPID; "
      "while :; do sleep 0.05; done");
  EXPECT_EQ(run(args()), 128 + SIGTERM) << printed_;
  // The script writes this word from its TERM trap alone, so finding it proves that the signal
  // reached podman.
  EXPECT_NE(read_text(temp_ / "calls").find("passed-on"), std::string::npos);
  EXPECT_EQ(*log_, (std::vector<std::string>{"start relay", "start auth proxy", "stop auth proxy", "stop relay"}));
  for (const auto& path : test_support::run_files_left(runtime_dir())) ADD_FAILURE() << path;
}

TEST_F(RunAgentTest, CommandLineValuesReachTheContainerOnlyThroughTheEnvironmentFile) {
  // The fake container keeps a copy of the environment file it was given.
  install(
      "while (($#)); do [[ $1 == --env-file ]] && cp \"$2\" \"$(dirname \"$log\")/env-seen\"; shift; done; "
      "exit 3");
  RunArgs request = args(AgentKind::shell);
  // PATH is included because a value typed for it must also arrive through the file, although it
  // is a variable that podman itself uses.
  request.env = {{"MY_TOKEN", "typed-s3cret"}, {"PATH", "/typed/bin"}};
  EXPECT_EQ(run(request), 3) << printed_;
  const std::string podman_calls = read_text(temp_ / "calls");
  // The variable's name is searched for as well as the values. Command-line arguments can be seen
  // by other processes on the host, so none of the three may appear there.
  for (std::string_view typed : {"MY_TOKEN", "typed-s3cret", "/typed/bin"}) {
    EXPECT_EQ(podman_calls.find(typed), std::string::npos) << typed << " in " << podman_calls;
  }
  // Reads the copy, because the original is removed along with the run's other files.
  const std::string env_file = read_text(temp_ / "env-seen");
  EXPECT_NE(env_file.find("MY_TOKEN=typed-s3cret\n"), std::string::npos) << env_file;
  EXPECT_NE(env_file.find("PATH=/typed/bin\n"), std::string::npos) << env_file;
}

TEST_F(RunAgentTest,
       ASandboxThatRedirectsGitIsKilledThroughPodmanWithoutConmonsNotesAndTheRecordsLastOnlyAsLongAsTheRun) {
  test_support::make_repository(temp_ / "work");
  // The fake container notes what the runtime directory holds, plants a "commondir", and runs
  // until the fake podman is asked to kill it.
  const std::string at = (temp_ / "").string();
  // The script answers each podman command by its first word. Its run command lists the runtime
  // directory, plants the file and then waits for the marker that the kill command creates. The
  // loop gives up after 2400 waits of 0.05s, about two minutes, and exits 3, so a sandbox that is
  // not killed fails the test and does not hang it. The prefix ends in a slash, so file names can
  // be appended directly.
  install_script("case \"$1\" in\n  image) exit 0 ;;\n  version) echo 4.3.1; exit 0 ;;\n  kill) touch '" + at +
                 "killed'; exit 0 ;;\n  run) ls '" + runtime_dir().string() + "' > '" + at + "seen'; echo '" + at +
                 "elsewhere' > .git/commondir\n    for i in $(seq 2400); do [ -e '" + at +
                 "killed' ] && exit 137; sleep 0.05; done; exit 3 ;;\nesac\nexit 0\n");
  // 137 is 128 plus 9, the code the script returns once it has seen the marker; 3 would mean that
  // no kill came.
  EXPECT_EQ(run(args()), 137) << printed_;
  // The listing was taken while the container ran, so the record must be there. The last loop of
  // the test checks that it is gone afterwards.
  EXPECT_NE(read_text(temp_ / "seen").find("kiv-git-census-"), std::string::npos) << read_text(temp_ / "seen");
  const std::vector<std::string> podman_calls = calls();
  // Counts the calls, because a second kill would be as wrong as none.
  EXPECT_EQ(std::count_if(podman_calls.begin(), podman_calls.end(),
                          [](const std::string& call) { return call.starts_with("kill --signal KILL kiv-"); }),
            1)
      << read_text(temp_ / "calls");
  // Without conmon's notes (the fake podman writes none) only podman can stop the container.
  const std::string planted = (temp_ / "work/.git/commondir").string();
  EXPECT_NE(printed_.find("warning: the sandbox created " + planted +
                          ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " +
                          planted + ".kiv-quarantined-1; kiv stopped the sandbox\n"),
            std::string::npos)
      << printed_;
  // The planted file was renamed with the suffix named in the warning, so git no longer finds it
  // under the name it reads.
  EXPECT_FALSE(std::filesystem::exists(temp_ / "work/.git/commondir"));
  for (const auto& path : test_support::run_files_left(runtime_dir())) ADD_FAILURE() << path;
}

TEST_F(RunAgentTest, BrowserModeWarnsThatTheHostLoopbackIsOpen) {
  RunArgs request = args();
  request.browser = true;
  EXPECT_EQ(run(request), 1);
  // The literals join into one string, so the browser's error has to follow the warning directly.
  // The warning is thus printed even though the browser fails and the run ends with 1.
  EXPECT_NE(printed_.find("warning: --browser lets the sandbox reach every service listening on the host's loopback "
                          "address, and the browser's debugging port, for the length of this run\n"
                          "error: browser: "),
            std::string::npos)
      << printed_;
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A signal at the trust question ends kiv at once with 128 + its number, trusting nothing and
// starting nothing: a run notes termination signals so that its guards can clean up, and that
// must not leave the question waiting.
TEST(KivTrustQuestion, ATerminationSignalEndsKivWithItsCodeChangingNothing) {
  struct Case {
    const char* command;
    int signal_number;
  };
  // The run command is tried with all three signals and update-image with one, as both can ask the
  // trust question.
  for (const Case& c :
       {Case{"run", SIGTERM}, Case{"run", SIGHUP}, Case{"run", SIGINT}, Case{"update-image", SIGTERM}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.signal_number));
    TempDir temp;
    const std::filesystem::path home = std::filesystem::canonical(temp.path());
    const std::filesystem::path repo = home / "repo";
    test_support::make_repository(repo);
    // A configuration inside the repository that asks for a mount is what makes kiv put the
    // question.
    write_text(repo / ".kiv/config.toml", "[[mount]]\nhost = \"~/.ssh\"\ncontainer = \"/s\"\n");
    write_text(home / "config.toml", "[sandbox]\nimage = \"i\"\ncontainerfile = \"/c\"\ncache_dir = \"" +
                                         (home / "cache").string() +
                                         "\"\ngitconfig_path = \"/g\"\nauth_key = \"/a\"\nsign_key = \"/s\"\n");
    std::vector<std::string> arguments = {"--agent", "pi", "--config", (home / "config.toml").string()};
    // Replaces the whole list, because update-image is given no agent.
    if (std::string_view(c.command) != "run") arguments = {c.command, "--config", (home / "config.toml").string()};

    test_support::KivOnTerminal kiv(arguments, user_environment(home), repo);
    ASSERT_TRUE(kiv.wait_for("Trust this repo-local KIV config for")) << kiv.output();
    // Waits for the prompt after the question as well, so that the signal arrives while kiv is
    // waiting for the answer and not while it is still printing.
    ASSERT_TRUE(kiv.wait_for("> ")) << kiv.output();
    kiv.signal(c.signal_number);
    // This gives 143 for SIGTERM, 129 for SIGHUP and 130 for SIGINT.
    EXPECT_EQ(kiv.exit_code(), 128 + c.signal_number) << kiv.output();
    EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/trusted-repo-overlays.txt"));
    EXPECT_FALSE(std::filesystem::exists(home / "cache"));
    // The signal must not be taken as a refusal either, after which kiv would carry on without the
    // repository's configuration.
    EXPECT_EQ(kiv.output().find("skipping untrusted"), std::string::npos) << kiv.output();
    EXPECT_EQ(kiv.output().find("error"), std::string::npos) << kiv.output();
  }
}

}  // namespace
}  // namespace kiv
