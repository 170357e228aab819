#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "secrets/ssh_agent.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// Real runs that receive secrets: a helper command and a stand-in 1Password client on PATH,
/// keys for the dedicated ssh-agent, and a podman wrapper that logs podman's argument lists.
/// The secret values are assembled by the helpers at run time, so that no file of the test
/// holds them and any copy found on disk afterwards is a leak.
class SecretsRunTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    install_podman_wrapper();
    write_text(bin_ / "secret-helper", "#!/bin/sh\nprintf 'h3lper-%s-%s\\n' s3cret $((6 * 7))\n", 0755);
    write_text(
        bin_ / "op",
        "#!/bin/sh\n[ \"$3\" = item ] && [ \"$5\" = vault ] || exit 1\n"
        "printf '{\"category\":\"SECURE_NOTE\",\"fields\":[{\"label\":\"E2E_OP_TOKEN\",\"value\":\"0p-%s-%s\"}]}' "
        "t0ken $((3 * 5))\n",
        0755);
    std::filesystem::create_directories(*home_ / ".ssh");
    for (const char* name : {"auth", "sign"}) {
      auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", std::string("e2e-") + name, "-f",
                                (*home_ / ".ssh" / name).string()});
      ASSERT_TRUE(made.has_value() && made->status.success());
    }
    write_config(sandbox_toml({.image = harness().image}) +
                 "[clipboard]\nenabled = false\n"
                 "[[secret]]\nenv = \"E2E_HELPER_SECRET\"\nfrom_env = \"E2E_UNSET_VARIABLE\"\ncommand = [\"" +
                 (bin_ / "secret-helper").string() + "\"]\n");
  }

  CapturedOutput kiv(const std::vector<std::string>& arguments) {
    TerminalRunOptions options;
    options.environment = environment_with_bin();
    options.working_directory = workspace_;
    std::vector<std::string> argv = {kiv_.string(), "--config", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }

  /// Every file under the test's HOME (workspace, runtime directory and caches included) that
  /// holds `value`.
  /// The files of the test's HOME holding `value`, but for the world's podman store: podman
  /// keeps a container's configuration there, its environment among it, as it does for any
  /// run given an environment file; that store is podman's, at the user's own place.
  std::vector<std::string> files_holding(const std::string& value) {
    std::vector<std::string> found;
    const std::filesystem::path podman_store = home_->path() / ".local/share/containers";
    for (auto entry = std::filesystem::recursive_directory_iterator(home_->path());
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
      if (entry->path() == podman_store) {
        entry.disable_recursion_pending();
        continue;
      }
      if (!entry->is_regular_file() || entry->is_symlink()) continue;
      if (read_text(entry->path()).find(value) != std::string::npos) found.push_back(entry->path().string());
    }
    return found;
  }
};

/// A shell line that writes the SHA-256 of the variable `name` into the file `file`, so the
/// value itself never reaches the command line or the disk.
std::string digest_of(const std::string& name, const std::string& file) {
  return "printf %s \"$" + name + "\" | sha256sum | cut -d' ' -f1 > " + file;
}

/// Agents a test started, or saw a run start, ended (and waited for) when it is dropped,
/// should the test fail before a run ends them. Each is held by a pidfd taken while it runs,
/// so that no process given its id later is signalled.
class StartedAgents {
 public:
  StartedAgents() = default;
  StartedAgents(const StartedAgents&) = delete;
  StartedAgents& operator=(const StartedAgents&) = delete;
  ~StartedAgents() {
    for (const Started& agent : started_) {
      if (syscall(SYS_pidfd_send_signal, agent.process.get(), SIGTERM, nullptr, 0) != 0) continue;
      EXPECT_TRUE(wait_for_condition([&] { return !process_running(agent.pid); })) << agent.pid;
    }
  }
  pid_t add(pid_t pid) {
    UniqueFd process = open_pidfd(pid);
    EXPECT_TRUE(process.valid()) << "no pidfd for " << pid;
    if (process.valid()) started_.push_back(Started{pid, std::move(process)});
    return pid;
  }

 private:
  struct Started {
    pid_t pid;
    UniqueFd process;
  };
  std::vector<Started> started_;
};

TEST_F(SecretsRunTest, AHelpersSecretReachesTheContainerOnlyThroughTheEnvironment) {
  const std::string value = "h3lper-s3cret-42";
  // The agent socket answers from inside the container: an identities request lists both keys.
  const std::string count_keys =
      "python3 -c \"import os, socket, struct; s = socket.socket(socket.AF_UNIX); "
      "s.connect(os.environ['SSH_AUTH_SOCK']); s.sendall(b'\\\\0\\\\0\\\\0\\\\1\\\\x0b'); "
      "d = s.recv(65536); print(d[4], struct.unpack('>I', d[5:9])[0])\" > agent-keys";
  // An agent in its forking mode on the socket, recorded as an earlier version recorded it:
  // the process that bound the socket is gone, its daemon serves the user's keys on.
  TerminalRunOptions as_user;
  as_user.environment = environment_with_bin();
  auto forked = run_in_terminal(
      harness(),
      {"/bin/bash", "-c",
       "mkdir -p -m 0700 \"$HOME/.cache/kiv\" && eval \"$(ssh-agent -s -a \"$HOME/.cache/kiv/ssh-agent.sock\")\" "
       ">/dev/null && ssh-add -q \"$HOME/.ssh/auth\" && printf 'SSH_AUTH_SOCK=%s\\nSSH_AGENT_PID=%s\\n' "
       "\"$SSH_AUTH_SOCK\" \"$SSH_AGENT_PID\" > \"$HOME/.cache/kiv/ssh-agent.env\""},
      as_user);
  ASSERT_EQ(forked.status.code, 0) << terminal_text(forked.stdout_text);
  auto planted = read_ssh_agent_env(*home_ / ".cache/kiv");
  ASSERT_TRUE(planted.has_value());
  ASSERT_TRUE(process_running(planted->pid));
  // The run stops it; should that fail, the test does.
  StartedAgents started;
  started.add(static_cast<pid_t>(planted->pid));

  auto run = kiv({"--agent", "shell", "--", "-c", digest_of("E2E_HELPER_SECRET", "digest") + "; " + count_keys});
  std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("warning: SSH agent")));
  EXPECT_THAT(output, Not(HasSubstr("warning: command secret lookup")));
  EXPECT_EQ(read_text(workspace_ / "digest"), sha256_hex(value) + "\n");
  EXPECT_EQ(read_text(workspace_ / "agent-keys"), "12 2\n");
  // The run stopped the daemon and started its own in its place.
  EXPECT_FALSE(process_running(planted->pid));
  auto own = read_ssh_agent_env(*home_ / ".cache/kiv");
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->pid, planted->pid);
  EXPECT_TRUE(process_running(own->pid));
  EXPECT_THAT(read_text(*home_ / "podman-calls"), HasSubstr("--env-file"));
  EXPECT_THAT(read_text(*home_ / "podman-calls"), Not(HasSubstr(value)));
  EXPECT_THAT(files_holding(value), ::testing::IsEmpty());
  EXPECT_THAT(output, Not(HasSubstr(value)));

  // The next run finds the same agent and does not offer the keys again.
  auto agent = read_text(*home_ / ".cache/kiv/ssh-agent.env");
  auto again = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  ASSERT_EQ(again.status.code, 0) << terminal_text(again.stdout_text);
  EXPECT_THAT(terminal_text(again.stdout_text), Not(HasSubstr("Identity added")));
  EXPECT_EQ(read_text(*home_ / ".cache/kiv/ssh-agent.env"), agent);
}

/// A socket another user (nobody) listens on under the name "ssh-agent.sock", bound in a
/// directory of that user's, as another user of the machine may have one; ended when
/// dropped. Making it needs root; as the test user, nothing is started.
class AnotherUsersListener {
 public:
  static constexpr uid_t NOBODY = 65534;

  AnotherUsersListener() {
    if (geteuid() != 0) return;
    if (chown(directory_.path().c_str(), NOBODY, NOBODY) != 0) {
      ADD_FAILURE() << "cannot give " << directory_.path() << " to nobody";
      return;
    }
    SpawnRequest request({"setpriv", "--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY),
                          "--clear-groups", "/usr/bin/python3", "-c",
                          "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind('ssh-agent.sock')\n"
                          "s.listen()\nsys.stdin.read()\n"});
    request.working_directory = directory_.path().string();
    request.stdin_mode = Stdio::pipe;
    auto started = Child::spawn(request);
    if (!started) {
      ADD_FAILURE() << "cannot start another user's listener: " << started.error().display();
      return;
    }
    listener_.emplace(std::move(*started));
    auto gone = [this] {
      auto ended = listener_->has_exited();
      return !ended || *ended;
    };
    listening_ =
        wait_for_condition([&] {
          const std::vector<ListeningUnixSocket> listening = listening_unix_sockets();
          return gone() || std::any_of(listening.begin(), listening.end(), [](const ListeningUnixSocket& socket) {
                   return socket.name == "ssh-agent.sock" && socket.owner == NOBODY;
                 });
        }) &&
        !gone();
  }

  /// Whether the listener listens, or was not meant to (as the test user).
  bool ready() const { return geteuid() != 0 || listening_; }

 private:
  TempDir directory_;
  std::optional<Child> listener_;
  bool listening_ = false;
};

TEST_F(SecretsRunTest, AForkingAgentStartedInTheCacheWithARelativeSocketIsStoppedByTheNextRun) {
  const std::filesystem::path cache = *home_ / ".cache/kiv";
  const std::filesystem::path socket = cache / "ssh-agent.sock";
  // Another user's listener of the same name tells nothing about which of ours serves it.
  const AnotherUsersListener another_user;
  ASSERT_TRUE(another_user.ready()) << "another user's socket does not listen";
  StartedAgents started;
  // As a user would start one: in the directory, naming the socket alone, with a key added.
  // The process that bound the socket is gone; the daemon, moved to "/", serves on. Its
  // process id, 0 when it did not start.
  auto plant = [&](const std::string& directory, const std::string& pid_file) -> pid_t {
    TerminalRunOptions as_user;
    as_user.environment = environment_with_bin();
    // The agent's id is noted before its key is added, so that it is ended should that fail.
    auto planted =
        run_in_terminal(harness(),
                        {"/bin/bash", "-c",
                         "mkdir -p -m 0700 \"$HOME/" + directory + "\" && cd \"$HOME/" + directory +
                             "\" && rm -f ssh-agent.sock && eval \"$(ssh-agent -s -a ssh-agent.sock)\" >/dev/null && "
                             "echo \"$SSH_AGENT_PID\" > \"$HOME/" +
                             pid_file + "\" && ssh-add -q \"$HOME/.ssh/auth\""},
                        as_user);
    unsigned long long pid = 0;
    if (!parse_unsigned(trim_unicode_whitespace(read_text(*home_ / pid_file)), 0x7fffffff, pid) || pid == 0) {
      ADD_FAILURE() << terminal_text(planted.stdout_text);
      return 0;
    }
    started.add(static_cast<pid_t>(pid));
    if (planted.status.code != 0) {
      ADD_FAILURE() << terminal_text(planted.stdout_text);
      return 0;
    }
    return static_cast<pid_t>(pid);
  };
  // The processes of the test's world running as "ssh-agent -s -a ssh-agent.sock".
  auto relative_agents = [&] {
    std::string command_line;
    for (const char* word : {"ssh-agent", "-s", "-a", "ssh-agent.sock"}) {
      command_line += word;
      command_line += '\0';
    }
    std::vector<pid_t> found;
    for (pid_t pid : processes_of_home(home_->path())) {
      if (read_text(fmt::format("/proc/{}/cmdline", pid)) == command_line) found.push_back(pid);
    }
    return found;
  };
  const std::string cannot_tell = "warning: could not tell which process serves " + socket.string() +
                                  "; kiv replaced the socket, but that process runs on and may hold your keys: find "
                                  "it with `pgrep -a ssh-agent` (another program: `ss -xlp`) and stop it with `kill "
                                  "<pid>`\n";

  const pid_t planted = plant(".cache/kiv", "planted");
  ASSERT_NE(planted, 0);
  ASSERT_TRUE(process_running(planted));
  auto run = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr(cannot_tell)));
  EXPECT_FALSE(process_running(planted));
  EXPECT_THAT(relative_agents(), ::testing::IsEmpty());
  auto own = read_ssh_agent_env(cache);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->socket, socket);
  EXPECT_TRUE(process_running(own->pid));
  // The next run stops it; should that fail, the test does.
  if (process_running(own->pid)) started.add(static_cast<pid_t>(own->pid));

  // One more such agent in another directory, under the same name: which of the two serves
  // the socket cannot be told, so neither is stopped and the run says so.
  const pid_t in_cache = plant(".cache/kiv", "planted-in-cache");
  const pid_t elsewhere = plant("elsewhere", "planted-elsewhere");
  ASSERT_NE(in_cache, 0);
  ASSERT_NE(elsewhere, 0);
  run = kiv({"--agent", "shell", "--", "-c", "exit 0"});
  output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  EXPECT_TRUE(process_running(in_cache));
  EXPECT_TRUE(process_running(elsewhere));
  EXPECT_THAT(output, HasSubstr(cannot_tell));
  // The agent the first run started, left on a socket replaced by hand, was its own to stop.
  EXPECT_FALSE(process_running(own->pid));
  auto replaced = read_ssh_agent_env(cache);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->pid, own->pid);
  EXPECT_TRUE(process_running(replaced->pid));
}

TEST_F(SecretsRunTest, AOnePasswordItemReachesTheCommandThroughItsDescriptor) {
  const std::string value = "0p-t0ken-15";
  // With payloads a failing preparation step ends the run, and the test image has no home the
  // user may create the agents' state directories in: the run is made as root in the sandbox.
  auto run = kiv(
      {"--op-secret-set", "vault/item", "--root", "--agent", "shell", "--", "-c", digest_of("E2E_OP_TOKEN", "digest")});
  std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  EXPECT_EQ(read_text(workspace_ / "digest"), sha256_hex(value) + "\n");
  std::string calls = read_text(*home_ / "podman-calls");
  EXPECT_THAT(calls, HasSubstr("--preserve-fds=1"));
  EXPECT_THAT(calls, Not(HasSubstr(value)));
  EXPECT_THAT(files_holding(value), ::testing::IsEmpty());
  // The bootstrap directory is gone with the run.
  for (const auto& path : run_files_left(home_->path() / "run/kiv")) {
    ADD_FAILURE() << "left behind: " << path;
  }

  auto refused = kiv({"--op-secret-set", "vault/--help", "--agent", "shell", "--", "-c", "exit 0"});
  EXPECT_EQ(refused.status.code, 2);
  EXPECT_THAT(terminal_text(refused.stdout_text),
              HasSubstr("error: invalid 1Password source (vault and item may not begin with '-')"));
}

}  // namespace
}  // namespace kiv::test_support::e2e
