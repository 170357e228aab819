/*
 * Checks the life of a browser run beside the program, using a Python script in place of a real
 * one. Starting it creates a session directory under the profile, launches the command and waits
 * until `DevToolsActivePort` there names a port that accepts connections. The script records what
 * it saw in a JSON file, which the tests compare with what the sidecar reports. Further tests
 * cover refused settings, time-outs and clean-up, and finally the port parsing and waiting on
 * their own, against sockets the test opens itself.
 */
#include "run/browser_sidecar.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::process_running;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using namespace std::chrono_literals;

/// A stand-in browser. Its own switches come first (they arrive through `command_args`):
/// where to record what it saw, and how to behave. It records its arguments, its standard
/// streams, its process id and that of a helper it forks, then, by mode:
///   ready       listen on 127.0.0.1 and write the port into DevToolsActivePort;
///   never       write nothing;
///   zero-first  write "0", then a port that refuses connections, then start listening.
constexpr const char* fake_browser_script = R"PY(#!/usr/bin/env python3
import json, os, socket, subprocess, sys, time
args = sys.argv[1:]
record = next(a.split('=', 1)[1] for a in args if a.startswith('--fake-record='))
mode = next(a.split('=', 1)[1] for a in args if a.startswith('--fake-mode='))
profile = next(a.split('=', 1)[1] for a in args if a.startswith('--user-data-dir='))
helper = subprocess.Popen(['sleep', '1000'])
def write_port(text):
    tmp = os.path.join(profile, 'DevToolsActivePort.tmp')
    with open(tmp, 'w') as f:
        f.write(text)
    os.rename(tmp, os.path.join(profile, 'DevToolsActivePort'))
server = socket.socket()
server.bind(('127.0.0.1', 0))
port = server.getsockname()[1]
info = {'argv': args, 'pid': os.getpid(), 'helper': helper.pid, 'port': port,
        'streams': [os.readlink('/proc/self/fd/%d' % fd) for fd in range(3)]}
with open(record + '.tmp', 'w') as f:
    json.dump(info, f)
os.rename(record + '.tmp', record)
if mode == 'ready':
    server.listen(16)
    write_port('%d\n/devtools/browser/fake\n' % port)
elif mode == 'zero-first':
    write_port('0\n')
    time.sleep(0.5)
    write_port('%d\n/devtools/browser/fake\n' % port)
    time.sleep(0.5)
    server.listen(16)
while True:
    time.sleep(1000)
)PY";

/// Waits, with a generous bound, for something that another process brings about.
bool eventually(const std::function<bool()>& condition) {
  // 400 rounds of 25 ms give about 10 seconds, and the condition is tried once more after the last
  // sleep.
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

// A directory that cannot be opened yields an empty list, so an empty result also covers a
// directory that was never created.
std::vector<std::filesystem::path> entries(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) found.push_back(entry.path());
  return found;
}

// Gives each test its own script, record file and profile path. The profile directory is
// deliberately not created here, so a test can tell from its existence whether the code under test
// touched it.
class BrowserSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override { write_text(script_, fake_browser_script, 0755); }

  // The default of 60 seconds leaves room for a slow Python start; tests about time-outs pass
  // their own value. The script takes its record path and mode from `command_args`, so both must
  // stay in place for it to run.
  BrowserConfig config(const std::string& mode, std::uint64_t timeout_ms = 60000) const {
    BrowserConfig settings;
    settings.enabled = true;
    settings.command = script_.string();
    settings.command_args = {"--fake-record=" + record_.string(), "--fake-mode=" + mode};
    settings.profile_dir = profile_;
    settings.window_class = "kiv-browser";
    settings.startup_timeout_ms = timeout_ms;
    return settings;
  }

  // Complete once a start has succeeded: the script renames the finished record into place before
  // it writes any port.
  nlohmann::json record() const { return nlohmann::json::parse(read_text(record_)); }

  // Must stay the first member, because the paths below are built from it in declaration order.
  TempDir temp_;
  std::filesystem::path script_ = temp_ / "fake-browser";
  std::filesystem::path record_ = temp_ / "record.json";
  std::filesystem::path profile_ = temp_ / "profile";
};

TEST_F(BrowserSidecarTest, StartsTheBrowserWithItsArgumentsInOrderAndReadsThePort) {
  auto started = start_browser_sidecar(true, config("ready"));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  // Two layers: the outer result says whether starting failed, the inner optional whether a
  // browser was wanted at all.
  ASSERT_TRUE(started->has_value());
  const BrowserSidecar& sidecar = **started;
  nlohmann::json seen = record();

  EXPECT_EQ(sidecar.session_dir().parent_path(), profile_ / "sessions");
  std::string name = sidecar.session_dir().filename().string();
  std::string prefix = fmt::format("{}-", getpid());
  // The directory name is this process's id, a dash and six more characters: for id 4242 that
  // makes 5 + 6 = 11.
  ASSERT_EQ(name.size(), prefix.size() + 6);
  EXPECT_TRUE(name.starts_with(prefix));
  // The configured arguments come first, then the ones the sidecar adds, with the start page last.
  // Comparing the whole array fixes the order as well as the content.
  EXPECT_EQ(seen["argv"],
            nlohmann::json({"--fake-record=" + record_.string(), "--fake-mode=ready", "--remote-debugging-port=0",
                            "--user-data-dir=" + sidecar.session_dir().string(), "--class=kiv-browser",
                            "--no-first-run", "--no-default-browser-check", "about:blank"}));
  EXPECT_EQ(seen["streams"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
  // The ids match because the `env` line of the script replaces itself with Python and keeps its
  // process id.
  EXPECT_EQ(seen["pid"], sidecar.pid());
  EXPECT_EQ(sidecar.port(), seen["port"].get<int>());
  EXPECT_TRUE(browser_port_accepts(sidecar.port()));
}

TEST_F(BrowserSidecarTest, DroppingTheSidecarEndsTheBrowserAndItsHelpersAndRemovesTheProfile) {
  std::filesystem::path session_dir;
  long browser_pid = 0;
  {
    // The inner scope ends the sidecar's life, so everything after it looks at what the destructor
    // left behind. Only plain copies of the path and the id are carried out.
    auto started = start_browser_sidecar(true, config("ready"));
    ASSERT_TRUE(started.has_value() && started->has_value());
    session_dir = (*started)->session_dir();
    browser_pid = (*started)->pid();
    ASSERT_TRUE(std::filesystem::exists(session_dir / "DevToolsActivePort"));
  }
  // Checked without waiting: the browser must already be gone when the destructor returns. The
  // helper below is only the browser's child, so its end may show a little later.
  EXPECT_FALSE(process_running(browser_pid));
  // The record lies outside the session directory and so survives its removal.
  long helper_pid = record()["helper"].get<long>();
  // The helper is reparented once the browser dies; its end shows when its new parent reaps it.
  EXPECT_TRUE(eventually([&] { return !process_running(helper_pid); }));
  EXPECT_FALSE(std::filesystem::exists(session_dir));
  // Only the run's own directory goes; the shared parent stays for other runs.
  EXPECT_TRUE(std::filesystem::is_directory(profile_ / "sessions"));
}

TEST_F(BrowserSidecarTest, NotRequestedDoesNothing) {
  // The settings themselves are usable, so it is the `false` alone that keeps the profile and the
  // record from appearing.
  auto started = start_browser_sidecar(false, config("ready"));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->has_value());
  EXPECT_FALSE(std::filesystem::exists(profile_));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(BrowserSidecarTest, RefusesUnusableSettingsBeforeStartingAnything) {
  write_text(temp_ / "not-executable", "#!/bin/sh\n", 0644);
  write_text(temp_ / "file", "", 0644);
  struct Case {
    std::string label;
    std::function<void(BrowserConfig&)> change;
    BrowserError expected;
    std::string display;
  };
  std::string missing_name = "kiv-test-browser-that-does-not-exist";
  std::string not_executable = (temp_ / "not-executable").string();
  std::string missing_path = (temp_ / "missing" / "browser").string();
  // Each row spoils one setting of an otherwise working configuration. A bare name is looked up in
  // PATH and reported as not found, whereas a command with a slash is taken as a path, so a
  // missing file there is reported as not executable.
  std::vector<Case> cases = {
      {"disabled",
       [](BrowserConfig& c) { c.enabled = false; },
       {BrowserError::Disabled{}},
       "browser mode requested but [browser].enabled is false"},
      {"empty command",
       [](BrowserConfig& c) { c.command.clear(); },
       {BrowserError::EmptyCommand{}},
       "browser mode requested but [browser].command is empty"},
      {"not on PATH",
       [&](BrowserConfig& c) { c.command = missing_name; },
       {BrowserError::CommandNotFound{missing_name}},
       "browser command not found in PATH: " + missing_name},
      {"no execute bit",
       [&](BrowserConfig& c) { c.command = not_executable; },
       {BrowserError::NotExecutable{not_executable}},
       "browser command is not executable: " + not_executable},
      {"missing path",
       [&](BrowserConfig& c) { c.command = missing_path; },
       {BrowserError::NotExecutable{missing_path}},
       "browser command is not executable: " + missing_path},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    BrowserConfig settings = config("ready");
    test.change(settings);
    auto started = start_browser_sidecar(true, settings);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), test.expected);
    EXPECT_EQ(started.error().display(), test.display);
  }
  // Refusal comes before any side effect: no row may have created the profile directory or run the
  // script.
  EXPECT_FALSE(std::filesystem::exists(profile_));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(BrowserSidecarTest, AProfileDirectoryThatCannotBeCreatedFails) {
  write_text(temp_ / "file", "", 0644);
  BrowserConfig settings = config("ready");
  // The parent is a regular file, so no directory can be created below it, whatever rights the
  // test runs with.
  settings.profile_dir = temp_ / "file" / "profile";
  auto started = start_browser_sidecar(true, settings);
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(std::holds_alternative<BrowserError::ProfileDir>(started.error().kind));
  EXPECT_TRUE(started.error().display().starts_with("failed to create browser profile directory: "));
}

TEST_F(BrowserSidecarTest, AProgramThatCannotBeStartedLeavesNoProfileBehind) {
  // A directory passes the execute-bit test but cannot be executed.
  std::filesystem::create_directories(temp_ / "bin-dir");
  BrowserConfig settings = config("ready");
  settings.command = (temp_ / "bin-dir").string();
  auto started = start_browser_sidecar(true, settings);
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(std::holds_alternative<BrowserError::Start>(started.error().kind));
  EXPECT_TRUE(started.error().display().starts_with("failed to start browser: "));
  // The session directory has to exist before the launch, so a failed launch must remove it again.
  EXPECT_TRUE(entries(profile_ / "sessions").empty());
}

TEST_F(BrowserSidecarTest, ABrowserThatNeverWritesItsPortTimesOutAndIsCleanedUp) {
  // A shell script starts fast enough to have recorded its pid long before the time-out.
  write_text(script_,
             "#!/bin/sh\nfor a in \"$@\"; do case $a in --fake-record=*) record=${a#--fake-record=};; esac; done\n"
             "echo $$ > \"$record\"\nexec sleep 1000\n",
             0755);
  auto started = start_browser_sidecar(true, config("never", 1500));
  ASSERT_FALSE(started.has_value());
  // No port was ever learned, which the error reports as 0. The 1500 ms limit is shown in seconds
  // with one decimal, as 1.5s.
  EXPECT_EQ(started.error(), (BrowserError{BrowserError::NotReady{0, 1500ms}}));
  EXPECT_EQ(started.error().display(), "browser did not become ready on port 0 within 1.5s");
  EXPECT_TRUE(entries(profile_ / "sessions").empty());
  // The shell writes its own id and then replaces itself with `sleep`, so this id is that of the
  // process the time-out had to end.
  std::string pid = read_text(record_);
  ASSERT_FALSE(pid.empty()) << "the fake browser did not start in time";
  EXPECT_FALSE(process_running(std::stol(pid)));
}

TEST_F(BrowserSidecarTest, AZeroTimeOutFailsAtOnce) {
  // Even a browser that would become ready gets no grace with a limit of zero, and its session
  // directory is removed all the same.
  auto started = start_browser_sidecar(true, config("ready", 0));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(), "browser did not become ready on port 0 within 0.0s");
  EXPECT_TRUE(entries(profile_ / "sessions").empty());
}

TEST_F(BrowserSidecarTest, WaitsThroughPortZeroAndARefusingPortUntilThePortAccepts) {
  // The script writes 0, half a second later its real port, and half a second after that begins to
  // listen. Taking the first number, or the first non-zero one, would return too early.
  auto started = start_browser_sidecar(true, config("zero-first"));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->port(), record()["port"].get<int>());
}

TEST_F(BrowserSidecarTest, TwoRunsGetTwoProfilesUnderOneSessionsDirectory) {
  auto first = start_browser_sidecar(true, config("ready"));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = start_browser_sidecar(true, config("ready"));
  ASSERT_TRUE(second.has_value() && second->has_value());
  // Both sidecars are still alive here, so the two runs share a process id and only the ending of
  // the directory name keeps them apart.
  EXPECT_NE((*first)->session_dir(), (*second)->session_dir());
  EXPECT_EQ((*first)->session_dir().parent_path(), (*second)->session_dir().parent_path());
  EXPECT_EQ(entries(profile_ / "sessions").size(), 2u);
}

TEST_F(BrowserSidecarTest, ACommandWithoutSlashIsStartedFromPath) {
  std::filesystem::path bin = temp_ / "bin";
  write_text(bin / "fake-chromium", fake_browser_script, 0755);
  const char* previous = std::getenv("PATH");
  std::string saved = previous ? previous : "";
  // The old PATH is kept behind the new directory because the script's first line still needs it
  // to find `python3`.
  setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  BrowserConfig settings = config("ready");
  settings.command = "fake-chromium";
  auto started = start_browser_sidecar(true, settings);
  // Put back before the assertions, since a failing one leaves the test at once and would leak the
  // changed PATH into later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->port(), record()["port"].get<int>());
}

TEST(DevToolsPort, ReadsOnlyAValidFirstLine) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // A leading plus, leading zeros and a carriage return before the newline are accepted; spaces, a
  // second sign and stray letters are not. The range is 1 to 65535, so 65536 must not wrap round
  // to 0, and the 23-digit number must not overflow into something valid. An empty first line is
  // final: the 9222 on the second line is not used.
  std::vector<Case> cases = {
      {"9222\n/devtools/browser/x\n", 9222},
      {"9222", 9222},
      {"9222\r\n/devtools", 9222},
      {"+80\n", 80},
      {"0080\n", 80},
      {"65535\n", 65535},
      {"65536\n", std::nullopt},
      {"0\n", std::nullopt},
      {"\n9222\n", std::nullopt},
      {"", std::nullopt},
      {"+\n", std::nullopt},
      {"-1\n", std::nullopt},
      {" 9222\n", std::nullopt},
      {"9222 \n", std::nullopt},
      {"++80\n", std::nullopt},
      {"92a2\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(parse_devtools_port(test.text), test.port) << test.text;
  }
}

/// A listening socket on 127.0.0.1 at a port the kernel picks.
struct LoopbackListener {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  // The port in the address is left at 0, which asks the kernel for a free one; `getsockname` then
  // reads back which it chose. The socket is bound to loopback only and stays open as long as the
  // object lives.
  LoopbackListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Reported as a non-fatal failure because GoogleTest's fatal assertions cannot be used in a
      // constructor. The port is then 0.
      ADD_FAILURE() << "could not listen on 127.0.0.1";
    }
    port = ntohs(address.sin_port);
  }
};

TEST(DevToolsPort, ReadyWhenTheFileNamesAPortThatAccepts) {
  TempDir temp;
  LoopbackListener listener;
  write_text(temp / "DevToolsActivePort", fmt::format("+{}\r\n/devtools/browser/x\n", listener.port));
  // Nothing calls `accept`: the kernel completes connections into the listen queue, which is
  // enough for the port to count as accepting.
  EXPECT_EQ(wait_for_devtools_port(temp.path(), 60s), listener.port);
  EXPECT_TRUE(browser_port_accepts(listener.port));
}

TEST(DevToolsPort, TheLargestConfigurableTimeOutStillWaits) {
  TempDir temp;
  LoopbackListener listener;
  write_text(temp / "DevToolsActivePort", fmt::format("{}\n", listener.port));
  // INT64_MAX milliseconds does not fit a 64-bit count of nanoseconds, so a deadline worked out
  // naively would overflow and could lie in the past, ending the wait before its first look.
  EXPECT_EQ(wait_for_devtools_port(temp.path(), std::chrono::milliseconds(INT64_MAX)), listener.port);
}

TEST(DevToolsPort, APortThatRefusesConnectionsIsNotReady) {
  TempDir temp;
  // Bound but not listening: connections to it are refused for as long as it is held.
  UniqueFd bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(bound.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  write_text(temp / "DevToolsActivePort", fmt::format("{}\n", ntohs(address.sin_port)));
  EXPECT_FALSE(browser_port_accepts(ntohs(address.sin_port)));
  // The file is valid from the start, so only the refused connection keeps the wait from
  // succeeding.
  EXPECT_EQ(wait_for_devtools_port(temp.path(), 1s), std::nullopt);
  auto ready = wait_browser_ready(temp.path(), 1s);
  ASSERT_FALSE(ready.has_value());
  // The port is shown as 0 although the file named a real one: the error carries no port that
  // failed to accept.
  EXPECT_EQ(ready.error().display(), "browser did not become ready on port 0 within 1.0s");
}

TEST(DevToolsPort, AClosedPortDoesNotAccept) {
  // The number is copied out before the temporary listener is destroyed at the end of the
  // statement.
  std::uint16_t port = LoopbackListener().port;  // closed again at once
  EXPECT_FALSE(browser_port_accepts(port));
}

}  // namespace
}  // namespace kiv
