/*
 * Checks how a state directory gets its ssh-agent: the one named in `ssh-agent.env` is reused if
 * it still serves its socket and answers, otherwise a new one takes `ssh-agent.sock`, and then the
 * keys are offered. `EnsureSshAgentTest` answers the operations from fixture fields and compares
 * the log of calls, which pins the decisions and their order. `RealSshAgentTest` runs the real
 * programs, looks at processes, sockets and the state file, and ends leftover agents in
 * `TearDown`. Table tests cover how an agent's command line is read and matched to a socket.
 */
#include "secrets/ssh_agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/text.h"

namespace kiv {
namespace {

using test_support::mode_of;
using test_support::process_running;
using test_support::read_text;
using test_support::TempDir;
using test_support::wait_for_condition;
using test_support::write_text;

/// Operations that record what they are asked and answer from fields of the fixture.
class EnsureSshAgentTest : public ::testing::Test {
 protected:
  // The lambdas read the fields at each call, so a test sets them before `ensure`. Starting,
  // listing, adding, removing, killing and stopping are noted in `log_`; the checks of process and
  // socket and the reading of a public key are not.
  void SetUp() override {
    ops_.is_process_alive = [this](std::uint32_t pid) { return live_pids_.contains(pid); };
    ops_.is_socket = [this](const std::filesystem::path& path) { return sockets_.contains(path); };
    // True only if the socket is known and its entry names this very process: with `{saved, 78}`
    // the path is a socket, but process 77 does not serve it.
    ops_.agent_serves_socket = [this](const std::filesystem::path& path, std::uint32_t pid) {
      return sockets_.contains(path) && sockets_.at(path) == pid;
    };
    ops_.start_ssh_agent = [this](const std::filesystem::path& socket) -> std::expected<SshAgentEnv, std::string> {
      log_.push_back("start " + socket.string());
      if (start_failure_) return std::unexpected(*start_failure_);
      return SshAgentEnv{socket, 4242};
    };
    ops_.list_agent_identities = [this](const std::filesystem::path& socket) {
      log_.push_back("list " + socket.string());
      return listing_;
    };
    // An empty text counts as having no public half. The line end is cut off because the result is
    // compared with single lines of the agent's listing.
    ops_.read_public_key = [](const std::filesystem::path& key) -> std::optional<std::string> {
      std::string text = read_text(public_key_path(key));
      if (text.empty()) return std::nullopt;
      return std::string(trim_text(text));
    };
    ops_.add_agent_key = [this](const std::filesystem::path& socket,
                                const std::filesystem::path& key) -> std::expected<void, std::string> {
      log_.push_back("add " + key.filename().string() + " to " + socket.string());
      if (add_failures_.contains(key.filename().string())) {
        return std::unexpected(add_failures_.at(key.filename().string()));
      }
      return {};
    };
    ops_.remove_file_quietly = [this](const std::filesystem::path& path) { log_.push_back("remove " + path.string()); };
    // False says that something still serves the socket after the kill, which `ensure_ssh_agent`
    // turns into a warning.
    ops_.kill_socket_holders = [this](const std::filesystem::path& path) {
      log_.push_back("kill " + path.string());
      return !still_served_;
    };
    ops_.stop_agent = [this](const SshAgentEnv& agent) {
      log_.push_back(fmt::format("stop {} at {}", agent.pid, agent.socket.string()));
    };
    write_text(temp_ / "keys/auth", "private auth\n", 0600);
    write_text(temp_ / "keys/auth.pub", "ssh-ed25519 AAAAauth kiv-auth\n");
    write_text(temp_ / "keys/sign", "private sign\n", 0600);
    write_text(temp_ / "keys/sign.pub", "ssh-ed25519 AAAAsign kiv-signing\n");
  }

  static std::string_view trim_text(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
  }

  std::vector<SshAgentKey> keys() const { return {{temp_ / "keys/auth", "auth"}, {temp_ / "keys/sign", "signing"}}; }
  std::filesystem::path state_dir() const { return temp_ / "state"; }
  std::filesystem::path fresh() const { return state_dir() / "ssh-agent.sock"; }
  std::string fresh_text() const { return fresh().string(); }

  void save_state(const std::string& text) { write_text(state_dir() / "ssh-agent.env", text, 0600); }

  std::expected<SshAgentSession, SshAgentError> ensure() { return ensure_ssh_agent(state_dir(), keys(), ops_); }

  // The order of a replacement matters: the old holders are ended, the socket file is removed, and
  // only then is an agent started, since a bind to a path that still exists fails.
  std::vector<std::string> restart_log() const {
    return {"kill " + fresh_text(), "remove " + fresh_text(), "start " + fresh_text()};
  }

  TempDir temp_;
  SshAgentOps ops_;
  std::set<std::uint32_t> live_pids_;
  // Each socket path with the id of the process that serves it.
  std::map<std::filesystem::path, std::uint32_t> sockets_;
  std::optional<std::string> start_failure_;
  // Unset means the agent does not answer, while an empty text is the answer of an agent that
  // holds no keys.
  std::optional<std::string> listing_;
  std::map<std::string, std::string> add_failures_;
  /// Whether something the kill could not tell for an agent of ours still serves the socket.
  bool still_served_ = false;
  std::vector<std::string> log_;
};

/// The warning for a socket replaced under a process that could not be told for an agent.
std::string unidentified_server_warning(const std::filesystem::path& socket) {
  return "could not tell which process serves " + socket.string() +
         "; kiv replaced the socket, but that process runs on and may hold your keys: find it with `pgrep -a "
         "ssh-agent` (another program: `ss -xlp`) and stop it with `kill <pid>`";
}

TEST_F(EnsureSshAgentTest, WithoutAStateFileStartsAndRecordsAnAgentAndOffersBothKeys) {
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->socket, fresh());
  EXPECT_TRUE(session->warnings.empty());
  // The state file could be written, so the agent is meant to outlive the session and the session
  // has no duty to stop it.
  EXPECT_FALSE(session->unrecorded.has_value());
  // The listing is asked for once, when the first key needs it.
  EXPECT_EQ(log_, (std::vector<std::string>{"kill " + fresh_text(), "remove " + fresh_text(), "start " + fresh_text(),
                                            "list " + fresh_text(), "add auth to " + fresh_text(),
                                            "add sign to " + fresh_text()}));
  EXPECT_EQ(read_text(state_dir() / "ssh-agent.env"), "SSH_AUTH_SOCK=" + fresh_text() + "\nSSH_AGENT_PID=4242\n");
  EXPECT_EQ(mode_of(state_dir() / "ssh-agent.env"), 0600u);
  EXPECT_EQ(mode_of(state_dir()), 0700u);
}

TEST_F(EnsureSshAgentTest, ALiveAgentServingItsSocketIsReusedWhereverItLies) {
  std::filesystem::path elsewhere = temp_ / "elsewhere.sock";
  // The state is read leniently: the carriage return, the leading spaces, the plus sign and the
  // trailing spaces are all passed over, so `+77  ` gives 77.
  save_state("SSH_AUTH_SOCK=" + elsewhere.string() + "\r\n  SSH_AGENT_PID=+77  \n");
  live_pids_ = {77};
  sockets_ = {{elsewhere, 77}};
  // The auth line ends in a carriage return that its public file does not have, and it must still
  // match, or the key would be offered again.
  listing_ = "ssh-ed25519 AAAAauth kiv-auth\r\nssh-ed25519 AAAAsign other-comment\n";
  auto session = ensure();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->socket, elsewhere);
  // The auth key is listed as it stands in its public file; the signing key's comment differs.
  EXPECT_EQ(log_, (std::vector<std::string>{"list " + elsewhere.string(), "add sign to " + elsewhere.string()}));
}

TEST_F(EnsureSshAgentTest, AnAgentThatCannotBeTrustedIsReplaced) {
  struct Case {
    std::string description;
    std::string state;
    std::set<std::uint32_t> live;
    std::map<std::filesystem::path, std::uint32_t> sockets;
  };
  std::filesystem::path saved = temp_ / "saved.sock";
  std::string state = "SSH_AUTH_SOCK=" + saved.string() + "\nSSH_AGENT_PID=77\n";
  // `listing_` stays unset throughout, which the fourth case relies on: its process is alive and
  // serves the socket, so the unanswered listing is what leads to the replacement.
  for (const Case& c : {
           Case{"a dead process", state, {}, {{saved, 77}}},
           Case{"no socket (a file, a link or missing)", state, {77}, {}},
           Case{"a socket another process listens on", state, {77}, {{saved, 78}}},
           Case{"an agent that does not answer (stopped, or hung)", state, {77}, {{saved, 77}}},
           Case{"an empty process id", "SSH_AUTH_SOCK=" + saved.string() + "\nSSH_AGENT_PID=\n", {0}, {{saved, 0}}},
           Case{"a process id with a letter",
                "SSH_AUTH_SOCK=" + saved.string() + "\nSSH_AGENT_PID=7a\n",
                {77},
                {{saved, 77}}},
           Case{"a valid id overridden by a later invalid line", state + "SSH_AGENT_PID=x\n", {77}, {{saved, 77}}},
       }) {
    // Overwrites the state file that the replacement in the case before has written, so each case
    // starts from its own text.
    save_state(c.state);
    live_pids_ = c.live;
    sockets_ = c.sockets;
    log_.clear();
    auto session = ensure();
    ASSERT_TRUE(session.has_value()) << c.description;
    EXPECT_EQ(session->socket, fresh()) << c.description;
    // An agent that got as far as being asked for its keys is asked at its own socket.
    std::erase(log_, "list " + saved.string());
    // The next line takes the first three entries, so there must be at least three. The listing
    // and the added keys that follow them are not compared here.
    ASSERT_GE(log_.size(), 3u) << c.description;
    EXPECT_EQ(std::vector<std::string>(log_.begin(), log_.begin() + 3), restart_log()) << c.description;
  }
}

TEST_F(EnsureSshAgentTest, AStateFileLinkIsNotFollowed) {
  std::filesystem::path saved = temp_ / "saved.sock";
  write_text(temp_ / "elsewhere.env", "SSH_AUTH_SOCK=" + saved.string() + "\nSSH_AGENT_PID=77\n");
  std::filesystem::create_directories(state_dir());
  std::filesystem::create_symlink(temp_ / "elsewhere.env", state_dir() / "ssh-agent.env");
  live_pids_ = {77};
  sockets_ = {{saved, 77}};
  auto session = ensure();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->socket, fresh());
  // The link was replaced by a file of our own; its target is untouched.
  EXPECT_FALSE(std::filesystem::is_symlink(state_dir() / "ssh-agent.env"));
  EXPECT_EQ(read_text(temp_ / "elsewhere.env"), "SSH_AUTH_SOCK=" + saved.string() + "\nSSH_AGENT_PID=77\n");
}

TEST_F(EnsureSshAgentTest, ASocketStillServedByWhatCannotBeToldIsReplacedWithAWarning) {
  still_served_ = true;
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->socket, fresh());
  // The kill's doubtful outcome adds this warning and changes nothing else: the socket is replaced
  // in the same three steps as otherwise.
  EXPECT_EQ(session->warnings, std::vector<std::string>{unidentified_server_warning(fresh())});
  EXPECT_EQ(std::vector<std::string>(log_.begin(), log_.begin() + 3), restart_log());
}

TEST_F(EnsureSshAgentTest, AKeyPathInAWarningIsEscapedForTheTerminal) {
  const std::filesystem::path key = temp_ / "keys/a\x1b[2Jb";
  write_text(key, "", 0600);
  auto session = ensure_ssh_agent(state_dir(), {{key, "auth"}}, ops_);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->warnings,
            std::vector<std::string>{"auth key file is empty: " + (temp_ / "keys").string() + "/a\\u{1b}[2Jb"});
}

TEST_F(EnsureSshAgentTest, KeyProblemsAreWarningsAndTheOtherKeysAreStillHandled) {
  write_text(temp_ / "keys/auth", "", 0600);
  // The failure text ends in a line break, which the expected warning no longer has.
  add_failures_ = {{"sign", "ssh-add exited with exit status: 1\n"}};
  auto session = ensure();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->warnings, (std::vector<std::string>{"auth key file is empty: " + (temp_ / "keys/auth").string(),
                                                         "failed to add signing key " + (temp_ / "keys/sign").string() +
                                                             ": ssh-add exited with exit status: 1"}));

  // A missing key is skipped without a word; one without a public half is offered anyway.
  std::filesystem::remove(temp_ / "keys/auth");
  std::filesystem::remove(temp_ / "keys/sign.pub");
  add_failures_.clear();
  log_.clear();
  // The first `ensure` recorded process 4242 at the fresh socket. Declaring it alive and serving
  // lets the second one reuse it, so the log has no restart.
  live_pids_ = {4242};
  sockets_ = {{fresh(), 4242}};
  // An answer without keys, and not the lack of an answer: with an unset listing the agent would
  // be replaced.
  listing_ = "";
  session = ensure();
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->warnings.empty());
  // The listing that showed the agent answers is the one the keys are checked against.
  EXPECT_EQ(log_, (std::vector<std::string>{"list " + fresh_text(), "add sign to " + fresh_text()}));
}

TEST_F(EnsureSshAgentTest, OnlyAnAgentThatCannotStartIsAnError) {
  // Neither of the expected lines is in it, so no agent can be read from it and a start is
  // attempted.
  save_state("old state\n");
  start_failure_ = "unix_listener: path too long\n";
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display(), "failed to start ssh-agent: unix_listener: path too long\n");
  // The state is recorded only after a successful start, so a failed one leaves the earlier text
  // in place.
  EXPECT_EQ(read_text(state_dir() / "ssh-agent.env"), "old state\n");
  EXPECT_EQ(log_, restart_log());
}

TEST_F(EnsureSshAgentTest, AnAgentWhoseStateCannotBeWrittenIsAWarningAndStoppedWithTheSession) {
  // A directory with something in it stands where the state file belongs. No file can be opened
  // for writing or renamed over it, not even by root, which a mere permission bit would not
  // ensure.
  std::filesystem::create_directories(state_dir() / "ssh-agent.env" / "in-the-way");
  // Declared outside the block so that it outlives the session it is taken from.
  std::optional<UnrecordedSshAgent> held;
  {
    auto session = ensure();
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->warnings.size(), 1u);
    EXPECT_TRUE(session->warnings[0].starts_with("could not persist agent env: ")) << session->warnings[0];
    EXPECT_EQ(session->socket, fresh());
    ASSERT_TRUE(session->unrecorded.has_value());
    EXPECT_EQ(session->unrecorded->agent(), (SshAgentEnv{fresh(), 4242}));
    // Handed on, as the run hands it to its services.
    held = std::move(session->unrecorded);
  }
  // It stops the agent once, when the holder drops it.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "stop 4242 at " + fresh_text()), 0);
  held.reset();
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "stop 4242 at " + fresh_text()), 1);
}

TEST(ParseSshAgentEnv, ReadsTheLastOfEachLineLeniently) {
  EXPECT_EQ(parse_ssh_agent_env("SSH_AUTH_SOCK=/a\nSSH_AGENT_PID=12\n"), (SshAgentEnv{"/a", 12}));
  // The last of several lines wins, unknown lines are skipped and the final line needs no line
  // end. 4294967295 is the largest 32-bit id; one more is refused below.
  EXPECT_EQ(parse_ssh_agent_env("junk\nSSH_AUTH_SOCK=/a\nSSH_AUTH_SOCK=/b\nSSH_AGENT_PID=1\nSSH_AGENT_PID=4294967295"),
            (SshAgentEnv{"/b", 4294967295u}));
  // An empty socket path is still a result of the parser, whereas a missing socket line gives
  // none.
  EXPECT_EQ(parse_ssh_agent_env("SSH_AUTH_SOCK=\nSSH_AGENT_PID=3\n"), (SshAgentEnv{"", 3}));
  EXPECT_EQ(parse_ssh_agent_env("SSH_AUTH_SOCK=/a\nSSH_AGENT_PID=4294967296\n"), std::nullopt);
  EXPECT_EQ(parse_ssh_agent_env("SSH_AUTH_SOCK=/a\nSSH_AGENT_PID=-1\n"), std::nullopt);
  EXPECT_EQ(parse_ssh_agent_env("SSH_AGENT_PID=3\n"), std::nullopt);
  // `.pub` is appended to the whole name and does not take the place of an extension.
  EXPECT_EQ(public_key_path("/k/id.key"), std::filesystem::path("/k/id.key.pub"));
}

/// The real programs: ssh-agent, ssh-add and ssh-keygen, in a temporary state directory.
class RealSshAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comments `kiv-auth` and `kiv-sign` given with `-C` are what the tests later look for in
    // an agent's listing.
    for (const char* name : {"auth", "sign"}) {
      auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", std::string("kiv-") + name, "-f",
                                (temp_ / name).string()});
      ASSERT_TRUE(made.has_value() && made->status.success());
    }
    // The production operations with the start alone wrapped, to count it and to note the agent
    // for `TearDown`.
    counting_ = SshAgentOps::production();
    counting_.start_ssh_agent = [this](const std::filesystem::path& socket) {
      ++starts_;
      return remember(SshAgentOps::production().start_ssh_agent(socket));
    };
  }
  void TearDown() override {
    // Every agent is this process's child (released, not waited for). One that the code under
    // test stopped was reaped there, and waitpid no longer knows it: nothing else is signalled.
    for (pid_t pid : started_) {
      // With WNOHANG, 0 means a child that is still running. An agent that has just ended gives
      // its id and one already reaped gives -1; both are skipped, so a signal cannot hit an
      // unrelated process that was given the same id.
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
    }
  }

  /// Notes an agent that was started, for `TearDown`.
  std::expected<SshAgentEnv, std::string> remember(std::expected<SshAgentEnv, std::string> started) {
    if (started) {
      // `ConcurrentRunsShareOneAgent` calls `ensure` from several threads, so a start may be noted
      // from any of them. `starts_` is atomic for the same reason.
      std::lock_guard<std::mutex> lock(started_mutex_);
      started_.push_back(static_cast<pid_t>(started->pid));
    }
    return started;
  }

  std::vector<SshAgentKey> keys() const { return {{temp_ / "auth", "auth"}, {temp_ / "sign", "signing"}}; }

  std::expected<SshAgentSession, SshAgentError> ensure_in(const std::filesystem::path& state_dir) {
    return ensure_ssh_agent(state_dir, keys(), counting_);
  }
  std::expected<SshAgentSession, SshAgentError> ensure() { return ensure_in(temp_.path()); }

  std::string listed(const std::filesystem::path& socket) {
    CaptureOptions options;
    // Points ssh-add at the agent under test and not at one belonging to whoever runs the tests.
    options.environment = std::vector<std::string>{"SSH_AUTH_SOCK=" + socket.string()};
    auto result = run_captured({"ssh-add", "-L"}, options);
    // A client that could not be run gives an empty text, so a search for a key comment in it
    // fails.
    return result ? result->stdout_text : "";
  }

  /// The agents started for `socket` that still run: the processes whose command line is the
  /// one every start uses (a zombie has none).
  static std::vector<pid_t> agents_for(const std::filesystem::path& socket) {
    // `/proc/<pid>/cmdline` holds every argument followed by a NUL byte, the last one too, so the
    // expected text is built the same way and compared as a whole.
    std::string command_line;
    for (const std::string& word : {std::string("ssh-agent"), std::string("-D"), std::string("-a"), socket.string()}) {
      command_line += word;
      command_line += '\0';
    }
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      unsigned long long pid = 0;
      // Skips entries of `/proc` that are not processes, such as `self`. The upper bound keeps the
      // id within what a `pid_t` can hold.
      if (!parse_unsigned(entry.path().filename().string(), INT32_MAX, pid)) continue;
      if (read_text(entry.path() / "cmdline") == command_line) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
  }

  TempDir temp_;
  SshAgentOps counting_;
  std::atomic<int> starts_{0};
  std::mutex started_mutex_;
  std::vector<pid_t> started_;
};

TEST_F(RealSshAgentTest, StartsOnceAndIsReusedWithoutStartingAProgram) {
  auto first = ensure();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->warnings.empty());
  EXPECT_EQ(first->socket, temp_ / "ssh-agent.sock");
  auto saved = read_ssh_agent_env(temp_.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(process_running(saved->pid));
  std::string listing = listed(first->socket);
  EXPECT_NE(listing.find("kiv-auth"), std::string::npos) << listing;
  EXPECT_NE(listing.find("kiv-sign"), std::string::npos) << listing;
  // The agent is asked directly, and answers as ssh-add lists it.
  EXPECT_EQ(SshAgentOps::production().list_agent_identities(first->socket), listing);

  auto second = ensure();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->socket, first->socket);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(read_ssh_agent_env(temp_.path()), saved);
}

TEST_F(RealSshAgentTest, ADeadAgentIsReplaced) {
  ASSERT_TRUE(ensure().has_value());
  auto saved = read_ssh_agent_env(temp_.path());
  ASSERT_TRUE(saved.has_value());
  kill(static_cast<pid_t>(saved->pid), SIGKILL);
  // The signal takes effect a moment later; until then the recorded process could still pass for
  // alive.
  ASSERT_TRUE(wait_for_condition([&] { return !process_running(saved->pid); }));

  auto again = ensure();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto replaced = read_ssh_agent_env(temp_.path());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->pid, saved->pid);
  EXPECT_EQ(starts_, 2);
  EXPECT_NE(listed(again->socket).find("kiv-auth"), std::string::npos);
}

TEST_F(RealSshAgentTest, AStateFilePointingAtAForeignSocketIsNotTrusted) {
  ASSERT_TRUE(ensure().has_value());
  auto agent = read_ssh_agent_env(temp_.path());
  ASSERT_TRUE(agent.has_value());
  // A socket of the same user, with a live agent's process id beside it: not that agent's.
  std::filesystem::path foreign = temp_ / "foreign.sock";
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, foreign.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  // Pairs the live agent's id with a socket that this test process listens on. Process and socket
  // both exist, but they do not belong together.
  write_text(temp_ / "ssh-agent.env",
             "SSH_AUTH_SOCK=" + foreign.string() + "\nSSH_AGENT_PID=" + std::to_string(agent->pid) + "\n");

  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->socket, temp_ / "ssh-agent.sock");
  EXPECT_EQ(starts_, 2);
  // The old agent that still held the fresh socket was ended before the new one took it.
  EXPECT_FALSE(process_running(agent->pid));
  // The foreign listener is not an agent of ours, and was left alone.
  EXPECT_TRUE(std::filesystem::is_socket(foreign));

  // A link to the agent's socket is no socket of its own either.
  auto current = read_ssh_agent_env(temp_.path());
  ASSERT_TRUE(current.has_value());
  // The link leads to the right socket and the id beside it is right as well, yet the agent is
  // replaced: the recorded path must itself be a socket.
  std::filesystem::create_symlink(current->socket, temp_ / "link.sock");
  write_text(temp_ / "ssh-agent.env", "SSH_AUTH_SOCK=" + (temp_ / "link.sock").string() +
                                          "\nSSH_AGENT_PID=" + std::to_string(current->pid) + "\n");
  auto relinked = ensure();
  ASSERT_TRUE(relinked.has_value());
  EXPECT_EQ(relinked->socket, temp_ / "ssh-agent.sock");
  EXPECT_EQ(starts_, 3);
  // Three agents were started for this path in turn, and each replacement must have ended the one
  // before.
  EXPECT_EQ(agents_for(temp_ / "ssh-agent.sock").size(), 1u);
}

TEST_F(RealSshAgentTest, ConcurrentRunsShareOneAgent) {
  // One slot for each thread, so the threads write without a lock.
  std::vector<std::filesystem::path> sockets(4);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    runs.emplace_back([&, i] {
      auto session = ensure();
      // A failed run leaves its slot empty, which the comparison after the join then reports.
      if (session) sockets[i] = session->socket;
    });
  }
  for (std::thread& run : runs) run.join();
  // Whichever run comes first starts the agent; the other three must wait for it and find it
  // recorded, or each would start one and take the socket from the last.
  EXPECT_EQ(starts_, 1);
  for (const auto& socket : sockets) EXPECT_EQ(socket, temp_ / "ssh-agent.sock");
}

TEST_F(RealSshAgentTest, AfterAFaultTheNextRunLeavesExactlyOneAgentForTheSocket) {
  struct Case {
    std::string description;
    /// Leaves the state directory as the fault does.
    std::function<void(const std::filesystem::path& state_dir)> fault;
    /// Whether the next run can record its agent (which then outlives it).
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"a run killed between its agent's start and its state file",
       [&](const std::filesystem::path& state_dir) {
         // Its agent listens on the socket; the state file still names an agent long gone.
         write_text(state_dir / "ssh-agent.env",
                    fmt::format("SSH_AUTH_SOCK={}\nSSH_AGENT_PID={}\n", (state_dir / "ssh-agent.sock").string(),
                                test_support::ended_process_id()),
                    0600);
         // Calls the start function directly, as no session is wanted here. It bypasses
         // `counting_`, so the agent is handed to `remember` by hand for `TearDown`.
         ASSERT_TRUE(remember(start_ssh_agent(state_dir / "ssh-agent.sock")).has_value());
         ASSERT_EQ(agents_for(state_dir / "ssh-agent.sock").size(), 1u);
       },
       true},
      {"a state file that cannot be written",
       [&](const std::filesystem::path& state_dir) {
         std::filesystem::create_directories(state_dir / "ssh-agent.env" / "in-the-way");
         {
           // Lives in a block of its own, because the end of this session is what stops the agent
           // it could not record.
           auto earlier = ensure_in(state_dir);
           ASSERT_TRUE(earlier.has_value());
           ASSERT_TRUE(earlier->unrecorded.has_value());
           EXPECT_EQ(agents_for(state_dir / "ssh-agent.sock").size(), 1u);
         }
         // The run that could not record its agent stopped it as it ended.
         EXPECT_TRUE(agents_for(state_dir / "ssh-agent.sock").empty());
       },
       false},
      {"the recorded agent hung",
       [&](const std::filesystem::path& state_dir) {
         // The session is a temporary that ends with this statement; its agent is recorded and
         // runs on.
         ASSERT_TRUE(ensure_in(state_dir).has_value());
         auto recorded = read_ssh_agent_env(state_dir);
         ASSERT_TRUE(recorded.has_value());
         // Stopped, it still takes connections into its backlog but answers nothing.
         ASSERT_EQ(kill(static_cast<pid_t>(recorded->pid), SIGSTOP), 0);
       },
       true},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const std::filesystem::path state_dir = temp_ / fmt::format("case-{}", index);
    const std::filesystem::path socket = state_dir / "ssh-agent.sock";
    std::filesystem::create_directories(state_dir);
    c.fault(state_dir);
    // An ASSERT inside the fault returns from that lambda alone, so its failure has to be picked
    // up here before the case goes on.
    ASSERT_FALSE(HasFatalFailure()) << c.description;

    // Held in an optional so that the session can be ended at a chosen point below, with its
    // effect on the agent checked afterwards.
    std::optional<SshAgentSession> next;
    {
      auto session = ensure_in(state_dir);
      ASSERT_TRUE(session.has_value()) << c.description << ": " << session.error().display();
      // The session moved from ends with this block and must not stop the agent, since `next` now
      // has that duty.
      next.emplace(std::move(*session));
    }
    EXPECT_EQ(next->socket, socket) << c.description;
    const std::vector<pid_t> agents = agents_for(socket);
    ASSERT_EQ(agents.size(), 1u) << c.description;
    // `agents_for` goes by the command line alone; this asks whether that process is also the one
    // behind the socket.
    EXPECT_TRUE(SshAgentOps::production().agent_serves_socket(socket, static_cast<std::uint32_t>(agents[0])))
        << c.description;
    EXPECT_NE(listed(socket).find("kiv-sign"), std::string::npos) << c.description;
    if (c.recorded) {
      auto saved = read_ssh_agent_env(state_dir);
      ASSERT_TRUE(saved.has_value()) << c.description;
      EXPECT_EQ(saved->pid, static_cast<std::uint32_t>(agents[0])) << c.description;
      EXPECT_FALSE(next->unrecorded.has_value()) << c.description;
    } else {
      ASSERT_TRUE(next->unrecorded.has_value()) << c.description;
      EXPECT_EQ(next->unrecorded->agent().pid, static_cast<std::uint32_t>(agents[0])) << c.description;
    }

    next.reset();
    // A recorded agent outlives its session, while one that could not be recorded goes with it.
    EXPECT_EQ(agents_for(socket).size(), c.recorded ? 1u : 0u) << c.description;
  }
}

TEST_F(RealSshAgentTest, AForkingAgentLeftOnTheSocketIsStoppedAndReplaced) {
  struct Case {
    std::string description;
    /// Whether the state file names the daemon, as an earlier version recorded its agent.
    bool recorded;
    /// Whether it was started in the socket's directory and told the socket's name alone.
    bool relative;
  };
  const std::vector<Case> cases = {{"recorded by an earlier version", true, false},
                                   {"started by hand", false, false},
                                   {"started by hand in the socket's directory, told its name alone", false, true}};
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const std::filesystem::path state_dir = temp_ / fmt::format("case-{}", index);
    const std::filesystem::path socket = state_dir / "ssh-agent.sock";
    std::filesystem::create_directories(state_dir);
    // In its forking mode the process that binds the socket prints the daemon's id and exits;
    // the daemon serves on, and the peer credentials of the socket name the process gone.
    CaptureOptions in_directory;
    // The name given with `-a` is resolved against the working directory, so the daemon binds the
    // same file as in the other cases, but its command line shows no directory.
    if (c.relative) in_directory.working_directory = state_dir.string();
    auto forked = run_captured({"ssh-agent", "-s", "-a", c.relative ? std::string("ssh-agent.sock") : socket.string()},
                               in_directory);
    ASSERT_TRUE(forked.has_value() && forked->status.success()) << c.description;
    const std::string_view printed = forked->stdout_text;
    const std::size_t id_at = printed.find("SSH_AGENT_PID=");
    ASSERT_NE(id_at, std::string_view::npos) << printed;
    unsigned long long daemon = 0;
    // `SSH_AGENT_PID=` has 14 characters and the id runs to the next semicolon. With the name at
    // 40 and the semicolon at 58, the 58 - 40 - 14 = 4 digits from position 54 are read.
    ASSERT_TRUE(parse_unsigned(printed.substr(id_at + 14, printed.find(';', id_at) - id_at - 14), INT32_MAX, daemon))
        << printed;
    ASSERT_TRUE(process_running(static_cast<long>(daemon))) << c.description;
    // Makes sure the case is what it claims to be: the direct check does not recognise the daemon,
    // so it has to be found in some other way to be stopped.
    ASSERT_FALSE(SshAgentOps::production().agent_serves_socket(socket, static_cast<std::uint32_t>(daemon)))
        << c.description;
    if (c.recorded) {
      write_text(state_dir / "ssh-agent.env",
                 fmt::format("SSH_AUTH_SOCK={}\nSSH_AGENT_PID={}\n", socket.string(), daemon), 0600);
    }

    auto session = ensure_in(state_dir);
    // Noted and cleaned up before any assertion can leave the test. The daemon detached itself and
    // is not in `started_`, so `TearDown` would not end it.
    const bool left_running = process_running(static_cast<long>(daemon));
    if (left_running) kill(static_cast<pid_t>(daemon), SIGKILL);
    ASSERT_TRUE(session.has_value()) << c.description << ": " << session.error().display();
    EXPECT_FALSE(left_running) << c.description;
    EXPECT_TRUE(session->warnings.empty()) << c.description << ": " << ::testing::PrintToString(session->warnings);
    EXPECT_EQ(session->socket, socket) << c.description;
    const std::vector<pid_t> agents = agents_for(socket);
    ASSERT_EQ(agents.size(), 1u) << c.description;
    EXPECT_TRUE(SshAgentOps::production().agent_serves_socket(socket, static_cast<std::uint32_t>(agents[0])))
        << c.description;
    EXPECT_EQ(read_ssh_agent_env(state_dir), (SshAgentEnv{socket, static_cast<std::uint32_t>(agents[0])}))
        << c.description;
    EXPECT_NE(listed(socket).find("kiv-auth"), std::string::npos) << c.description;
  }
  // One start for each of the three cases; the daemons were launched without `counting_` and are
  // not counted.
  EXPECT_EQ(starts_, 3);
}

TEST_F(RealSshAgentTest, AListenerThatIsNoAgentOfOursIsLeftAloneAndNamedInAWarning) {
  const std::filesystem::path socket = temp_ / "ssh-agent.sock";
  // The leading `::` is needed because the local variable `socket` hides the function of that
  // name.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);

  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // The warning is the only sign of the listener: `ensure` still succeeds, and the process that
  // holds it, this test, is not signalled.
  EXPECT_EQ(session->warnings, std::vector<std::string>{unidentified_server_warning(socket)});
  // The socket is the new agent's; the listener (this process) runs on, unreachable by it.
  const std::vector<pid_t> agents = agents_for(socket);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(SshAgentOps::production().agent_serves_socket(socket, static_cast<std::uint32_t>(agents[0])));
  EXPECT_NE(listed(socket).find("kiv-auth"), std::string::npos);

  // The next run finds its own agent there and has nothing to say.
  auto again = ensure();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->warnings.empty()) << ::testing::PrintToString(again->warnings);
  // The second run reused the first one's agent, so the count stays at one.
  EXPECT_EQ(starts_, 1);
}

/// A socket file at `path`, as a bind leaves it.
void make_socket_file(const std::filesystem::path& path) {
  // Closing the descriptor on return does not remove the file: a bound socket's path stays until
  // it is unlinked.
  UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller, because the terminating NUL needs a place in `sun_path` too.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST(SshAgentArgumentNamesSocket, ARelativeNameCountsOnlyWhenItsOneListenerIsAtTheSocketFile) {
  TempDir temp;
  const std::filesystem::path socket = temp / "state/ssh-agent.sock";
  const std::filesystem::path other = temp / "other/ssh-agent.sock";
  std::filesystem::create_directories(socket.parent_path());
  std::filesystem::create_directories(other.parent_path());
  make_socket_file(socket);
  make_socket_file(other);
  // Gives the socket a second absolute path, `linked/ssh-agent.sock`, that differs as text but
  // reaches the same file.
  std::filesystem::create_directory_symlink(temp / "state", temp / "linked");
  // Device and inode identify a file whatever path leads to it. `lstat` describes the path itself
  // and would not follow a link in its last part.
  auto file_of = [](const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return UnixSocketFile{status.st_dev, status.st_ino};
  };
  const uid_t user = geteuid();
  // The listeners below mostly share one name and differ in the file they are bound to or in their
  // owner, since the name alone cannot tell two directories apart.
  const ListeningUnixSocket ours{101, "ssh-agent.sock", file_of(socket), user};
  const ListeningUnixSocket elsewhere{102, "ssh-agent.sock", file_of(other), user};
  // The right device with inode 1 in place of the socket's own, for a listener whose file is no
  // longer there.
  const ListeningUnixSocket gone{103, "ssh-agent.sock", UnixSocketFile{file_of(socket).device, 1}, user};
  const ListeningUnixSocket by_path{104, "./ssh-agent.sock", file_of(socket), user};
  const ListeningUnixSocket unknown_file{105, "ssh-agent.sock", std::nullopt, user};
  const ListeningUnixSocket another_users{106, "ssh-agent.sock", file_of(other), user + 1};
  const ListeningUnixSocket unknown_owner{107, "ssh-agent.sock", file_of(other), std::nullopt};
  const ListeningUnixSocket ours_as_another{108, "ssh-agent.sock", file_of(socket), user + 1};

  struct Case {
    std::string description;
    std::string told;
    std::vector<ListeningUnixSocket> listening;
    bool names;
  };
  // An absolute path counts if it reaches the socket's file, whoever listens. A relative name
  // counts if exactly one listener bound under that same text remains and is at the file.
  // Listeners of another known user are left out first, so `another_users` beside `ours` does no
  // harm. One with an unknown owner stays in, so `unknown_owner` beside `ours` makes the name
  // ambiguous and the answer false.
  const std::vector<Case> cases = {
      {"the socket's path itself", socket.string(), {}, true},
      {"another absolute path to the same file", (temp / "linked/ssh-agent.sock").string(), {}, true},
      {"an absolute path to another file", other.string(), {ours, elsewhere}, false},
      {"its name, bound once, at the socket file", "ssh-agent.sock", {ours}, true},
      {"its name as bound, with a directory part", "./ssh-agent.sock", {by_path, elsewhere}, true},
      {"its name, also bound in another directory", "ssh-agent.sock", {ours, elsewhere}, false},
      {"its name, also bound to a file since removed", "ssh-agent.sock", {gone, ours}, false},
      {"its name, bound in another directory only", "ssh-agent.sock", {elsewhere}, false},
      {"its name, where the kernel did not say which file", "ssh-agent.sock", {unknown_file}, false},
      {"its name, also bound by another user", "ssh-agent.sock", {another_users, ours}, true},
      {"its name, also bound by a user the kernel did not say", "ssh-agent.sock", {ours, unknown_owner}, false},
      {"its name, bound at the socket file by another user only", "ssh-agent.sock", {ours_as_another}, false},
      {"its name, with nothing listening", "ssh-agent.sock", {}, false},
      {"nothing", "", {ours}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ssh_agent_argument_names_socket(c.told, socket, c.listening), c.names) << c.description;
  }
  // A path that is no socket is served by nobody's relative name.
  EXPECT_FALSE(ssh_agent_argument_names_socket("ssh-agent.sock", temp / "state/missing.sock", {ours}));
}

TEST(SshAgentSocketArgument, ReadsTheSocketAsTheAgentReadsItsOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> socket;
  };
  // The options follow getopt's rules: flags may be grouped and a value may be attached, so `-sa`
  // takes the next word and `-Dsa/run/a.sock` carries its value along. `-t` needs a value and
  // swallows the `-a` after it, which leaves `/run/a.sock` as the first word of a command and no
  // socket at all.
  const std::vector<Case> cases = {
      {{"ssh-agent", "-s", "-a", "/run/a.sock"}, "/run/a.sock"},
      {{"ssh-agent", "-D", "-a", "/run/a.sock"}, "/run/a.sock"},
      {{"ssh-agent", "-a/run/a.sock"}, "/run/a.sock"},
      {{"ssh-agent", "-sa", "/run/a.sock"}, "/run/a.sock"},
      {{"ssh-agent", "-Dsa/run/a.sock"}, "/run/a.sock"},
      {{"ssh-agent", "-a", "/run/first", "-a", "/run/last"}, "/run/last"},
      // A value is taken whole, even one that looks like an option.
      {{"ssh-agent", "-t", "-a", "/run/a.sock"}, std::nullopt},
      {{"ssh-agent", "-E", "sha256", "-a", "/run/a.sock"}, "/run/a.sock"},
      {{"ssh-agent", "-Oallow-remote-pkcs11", "-a", "/run/a.sock"}, "/run/a.sock"},
      // Words after the options are the command the agent runs, not its own.
      {{"ssh-agent", "bash", "-a", "/run/a.sock"}, std::nullopt},
      {{"ssh-agent", "--", "-a", "/run/a.sock"}, std::nullopt},
      {{"ssh-agent", "-s"}, std::nullopt},
      {{"ssh-agent", "-a"}, std::nullopt},
      {{"ssh-agent"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ssh_agent_socket_argument(c.arguments), c.socket) << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(RealSshAgentTest, TheAgentHoldsNoDescriptorItWasNotGiven) {
  // A descriptor without close-on-exec, as a parent may leave one open for us.
  int ends[2];
  // `pipe` sets no close-on-exec flag, so both ends would pass to any program started from here
  // unless the start closes them.
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ASSERT_TRUE(remember(start_ssh_agent(temp_ / "ssh-agent.sock")).has_value());
  // Drops this process's own writing end. From here on, only an agent that inherited a copy could
  // keep the pipe open.
  write_end.reset();
  // The pipe ends only once no process holds its writing end any more.
  pollfd ended{read_end.get(), POLLIN, 0};
  // A pipe without writers reports a hang-up, which `poll` returns even though only POLLIN was
  // asked for. A copy held by the agent would let the wait run out and give 0.
  ASSERT_EQ(poll(&ended, 1, static_cast<int>(test_support::CONDITION_LIMIT.count())), 1);
  char byte = 0;
  // Zero bytes is the end of the pipe, as opposed to data someone wrote into it.
  EXPECT_EQ(read(read_end.get(), &byte, 1), 0);
}

TEST(SshAgentProduction, ProcessIdsOutsideTheRangeAreNeverAlive) {
  const SshAgentOps& ops = SshAgentOps::production();
  // To `kill`, 0 means the caller's own process group, and 0xFFFFFFFF becomes -1 as a `pid_t`,
  // which means every process it may signal. A probe with such an id could succeed although no
  // process has it, so these ids must be refused beforehand.
  EXPECT_FALSE(ops.is_process_alive(0));
  EXPECT_FALSE(ops.is_process_alive(0x80000000u));
  EXPECT_FALSE(ops.is_process_alive(0xFFFFFFFFu));
  EXPECT_TRUE(ops.is_process_alive(static_cast<std::uint32_t>(getpid())));
}

TEST(SshAgentProduction, WithoutSshAgentTheStartFailsWithTheSystemsText) {
  TempDir temp;
  // A copy, so that replacing the start here leaves the shared production operations as they are.
  SshAgentOps ops = SshAgentOps::production();
  ops.start_ssh_agent = [&](const std::filesystem::path& socket) {
    return start_ssh_agent(socket, (temp / "no-ssh-agent").string());
  };
  // No keys are passed, since the failed start ends the call before any would be offered.
  auto session = ensure_ssh_agent(temp.path(), {}, ops);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display(), "failed to start ssh-agent: " + (temp / "no-ssh-agent").string() + " does not exist");
}

}  // namespace
}  // namespace kiv
