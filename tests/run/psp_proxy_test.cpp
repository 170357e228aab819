/*
 * Runs start_psp against small fake proxy programs and checks what the proxy was given, how
 * failures are reported and what is left behind. Each fixture test installs a program in a
 * temporary tool directory and passes it to start_psp with a made-up host. The fake proxy writes
 * files beside itself, and the test reads them back. Stopping is tested by letting the guard go
 * out of scope, after which the process and its socket directory must be gone. The last tests
 * cover the warning, session id and error texts without starting anything.
 */
#include "run/psp_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_variable.h"
#include "support/test_support.h"
#include "util/wait_ready.h"

namespace kiv {
namespace {

using test_support::process_running;
using test_support::read_text;
using test_support::ScopedVariable;
using test_support::TempDir;
using test_support::write_text;
using namespace std::chrono_literals;

/// A stand-in proxy that records its arguments, environment and streams beside itself, then
/// behaves by `MODE`: serve (listen on the socket, exit on SIGTERM), stubborn (listen, ignore
/// SIGTERM) or fail (exit 1 at once). Every SIGTERM is logged.
std::string fake_proxy_script(const std::string& mode) {
  // The order inside the script matters. The SIGTERM handler is set first, so an early stop is
  // still logged. The record is written under a temporary name and renamed, so a reader finds it
  // whole or not at all. The socket is bound last, so a proxy that accepts connections has already
  // left its record. The script does not call accept: the listen backlog is enough for a
  // connection to succeed.
  return R"PY(#!/usr/bin/env python3
import json, os, signal, socket, sys, time
MODE = ')PY" +
         mode + R"PY('
here = os.path.dirname(os.path.abspath(__file__))
def on_term(number, frame):
    with open(os.path.join(here, 'signals.log'), 'a') as f:
        f.write('TERM\n')
    if MODE != 'stubborn':
        sys.exit(0)
signal.signal(signal.SIGTERM, on_term)
info = {'argv': sys.argv[1:], 'pid': os.getpid(),
        'socket': os.environ.get('PSP_LISTEN_SOCKET'), 'keep': os.environ.get('PSP_KEEP_ON_FAILURE'),
        'streams': [os.readlink('/proc/self/fd/%d' % fd) for fd in range(2)]}
with open(os.path.join(here, 'record.json.tmp'), 'w') as f:
    json.dump(info, f)
os.rename(os.path.join(here, 'record.json.tmp'), os.path.join(here, 'record.json'))
if MODE == 'fail':
    sys.exit(1)
server = socket.socket(socket.AF_UNIX)
server.bind(os.environ['PSP_LISTEN_SOCKET'])
server.listen(16)
while True:
    time.sleep(1000)
)PY";
}

class PspTest : public ::testing::Test {
 protected:
  /// Writes the fake proxy as `name` in the tool directory and returns its path.
  std::filesystem::path install(const std::string& mode, const std::string& name = "fake-psp") {
    std::filesystem::path path = tools_ / name;
    write_text(path, fake_proxy_script(mode), 0755);
    return path;
  }

  // Both limits default to 60s so that a slow machine does not fail tests about something else; a
  // test that needs a limit to run out passes a short one. PATH names the tool directory alone, so
  // a psp installed on the machine does not affect the lookup.
  PspHost host(std::chrono::milliseconds ready_timeout = 60s, std::chrono::milliseconds stop_grace = 60s) const {
    PspHost result;
    // A usable XDG_RUNTIME_DIR is an existing private directory of the user's.
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    result.facts = test_support::fake_host({{"XDG_RUNTIME_DIR", runtime_.string()}, {"PATH", tools_.string()}});
    result.ready_timeout = ready_timeout;
    result.stop_grace = stop_grace;
    return result;
  }

  // The proxy is started from this process, so the directory carries the test program's own id:
  // process 4242 gives run/kiv/kiv-psp-4242.
  std::filesystem::path socket_dir() const { return runtime_ / "kiv" / fmt::format("kiv-psp-{}", getpid()); }
  // Call this after a successful start, since parsing fails when the record has not been written
  // yet.
  nlohmann::json record() const { return nlohmann::json::parse(read_text(tools_ / "record.json")); }
  std::string signals() const { return read_text(tools_ / "signals.log"); }

  // Members are initialised in the order they are declared, so temp_ has to stay ahead of the two
  // paths built from it.
  TempDir temp_;
  std::filesystem::path runtime_ = temp_ / "run";
  std::filesystem::path tools_ = temp_ / "tools";
};

TEST_F(PspTest, StartsTheProxyAndStopsItWhenTheGuardIsDropped) {
  std::filesystem::path program = install("serve");
  // Kept outside the block because the guard that knows the process id is gone by the time the
  // process is checked.
  long pid = 0;
  {
    auto guard = start_psp(program.string(), false, host());
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    pid = guard->pid();
    EXPECT_EQ(guard->socket_dir(), socket_dir());
    EXPECT_EQ(guard->socket_path(), socket_dir() / "psp.sock");
    struct stat status {};
    ASSERT_EQ(stat(socket_dir().c_str(), &status), 0);
    // The mask 07777 keeps the set-id and sticky bits as well, so a stray one of those would fail
    // the comparison too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(unix_socket_accepts(guard->socket_path()));

    nlohmann::json seen = record();
    EXPECT_EQ(seen["argv"], nlohmann::json({"run"}));
    EXPECT_EQ(seen["socket"], guard->socket_path().string());
    EXPECT_TRUE(seen["keep"].is_null());
    EXPECT_EQ(seen["streams"], nlohmann::json({"/dev/null", "/dev/null"}));
  }
  // The handler appends one line per signal, so this also shows that SIGTERM was sent exactly
  // once.
  EXPECT_EQ(signals(), "TERM\n");
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(std::filesystem::exists(socket_dir()));
}

TEST_F(PspTest, KeepAddsTheRequestAndOtherwiseLeavesAnInheritedValue) {
  std::filesystem::path program = install("serve");
  // These are set in the test process, from which the proxy inherits its environment. The keep
  // value must come through unchanged when no keep is asked for, while the socket value must be
  // replaced in both cases.
  ScopedVariable inherited_keep("PSP_KEEP_ON_FAILURE", "inherited");
  ScopedVariable inherited_socket("PSP_LISTEN_SOCKET", "/elsewhere.sock");
  struct Case {
    bool keep;
    std::string expected;
  };
  // The guard is dropped at the end of each pass, so the second proxy starts after the first has
  // stopped. It replaces the earlier record before it listens, so the values read below are its
  // own.
  for (const Case& test : {Case{false, "inherited"}, Case{true, "true"}}) {
    SCOPED_TRACE(test.keep);
    auto guard = start_psp(program.string(), test.keep, host());
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    EXPECT_EQ(record()["keep"], test.expected);
    EXPECT_EQ(record()["socket"], guard->socket_path().string());
  }
}

TEST_F(PspTest, AProxyThatExitsAtOnceIsReportedWithItsStatus) {
  std::filesystem::path program = install("fail");
  auto guard = start_psp(program.string(), false, host());
  ASSERT_FALSE(guard.has_value());
  // The fields say that the process exited by itself, with code 1 and no signal.
  EXPECT_EQ(guard.error(), (PspError{PspError::ExitedEarly{ExitStatus{true, 1, 0}}}));
  EXPECT_EQ(guard.error().display(), "psp: process exited immediately (exit status: 1)");
  EXPECT_FALSE(std::filesystem::exists(socket_dir()));
}

TEST_F(PspTest, AProxyThatIgnoresSigtermIsKilledAfterTheGrace) {
  std::filesystem::path program = install("stubborn");
  long pid = 0;
  {
    // The 300ms grace has to run out here, because this proxy logs SIGTERM and carries on. SIGKILL
    // cannot be caught, so the log still holds a single line afterwards.
    auto guard = start_psp(program.string(), false, host(60s, 300ms));
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    pid = guard->pid();
  }
  EXPECT_EQ(signals(), "TERM\n");
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(std::filesystem::exists(socket_dir()));
}

TEST_F(PspTest, AProxyThatNeverListensTimesOutAndIsStopped) {
  // A shell script starts fast enough to have recorded its pid long before the time-out.
  std::filesystem::path program = tools_ / "silent-psp";
  // exec keeps the process id, so the number written by the shell is also that of the sleep which
  // replaces it. The sleep ends on SIGTERM, well within the 60s grace.
  write_text(program, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 1000\n", 0755);
  auto guard = start_psp(program.string(), false, host(1500ms, 60s));
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), (PspError{PspError::TimedOut{}}));
  EXPECT_EQ(guard.error().display(), "psp: timed out waiting for readiness (10s)");
  // No guard was returned, so start_psp itself has to stop the process and remove the directory
  // before it reports the time-out.
  EXPECT_FALSE(std::filesystem::exists(socket_dir()));
  std::string pid = read_text(tools_ / "pid");
  // Stops the test here, since std::stol throws on an empty string.
  ASSERT_FALSE(pid.empty()) << "the fake proxy did not start in time";
  EXPECT_FALSE(process_running(std::stol(pid)));
}

TEST_F(PspTest, WithoutAConfiguredBinaryPspIsLookedUpOnPath) {
  install("serve", "psp");
  auto guard = start_psp("", false, host());
  ASSERT_TRUE(guard.has_value()) << guard.error().display();
  EXPECT_EQ(record()["argv"], nlohmann::json({"run"}));
}

TEST_F(PspTest, WithoutAConfiguredBinaryAndNoPspOnPathItIsNotFound) {
  std::filesystem::create_directories(tools_);
  auto guard = start_psp("", false, host());
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), (PspError{PspError::NotFound{"psp"}}));
  EXPECT_EQ(guard.error().display(),
            "psp binary not found: 'psp' (install podman-socket-proxy or set [psp].binary in config)");
  EXPECT_FALSE(std::filesystem::exists(socket_dir()));
}

TEST_F(PspTest, AnExistingSocketDirectoryIsMadePrivate) {
  std::filesystem::create_directories(socket_dir());
  // The mode is set with chmod because the one create_directories gives depends on the umask, and
  // the test needs a directory that starts out open to others.
  chmod(socket_dir().c_str(), 0755);
  auto guard = start_psp(install("serve").string(), false, host());
  ASSERT_TRUE(guard.has_value()) << guard.error().display();
  struct stat status {};
  ASSERT_EQ(stat(socket_dir().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(PspTest, AProgramThatCannotBeStartedLeavesNoDirectory) {
  // A path that was given explicitly but does not exist is a start failure; NotFound is what the
  // PATH lookup above reports.
  auto guard = start_psp((temp_ / "missing" / "psp").string(), false, host());
  ASSERT_FALSE(guard.has_value());
  ASSERT_TRUE(std::holds_alternative<PspError::Start>(guard.error().kind));
  EXPECT_TRUE(guard.error().display().starts_with("psp: failed to start: "));
  EXPECT_FALSE(std::filesystem::exists(socket_dir()));
}

TEST_F(PspTest, AnUnusableRuntimeDirectoryFails) {
  std::filesystem::create_directories(runtime_);
  // A plain file where a directory is needed blocks creation even for root, which a permission bit
  // would not do.
  write_text(runtime_ / "kiv", "not a directory");
  auto guard = start_psp(install("serve").string(), false, host());
  ASSERT_FALSE(guard.has_value());
  ASSERT_TRUE(std::holds_alternative<PspError::SocketDir>(guard.error().kind));
  EXPECT_TRUE(guard.error().display().starts_with("psp: failed to create socket directory: "));
  EXPECT_FALSE(std::filesystem::exists(tools_ / "record.json"));
}

TEST(PspWarnings, ThePolicyWarningAlwaysAndTheKeepWarningOnlyWithKeep) {
  const std::string policy =
      "--psp exposes a Docker-compatible socket inside the sandbox; KIV does not validate PSP policy strength, and a "
      "permissive policy may allow host container control or host-path mounts";
  EXPECT_EQ(psp_warnings(false), std::vector<std::string>({policy}));
  EXPECT_EQ(
      psp_warnings(true),
      std::vector<std::string>({policy, "--psp-keep leaves PSP-managed containers behind after exit for debugging"}));
}

TEST(PspSessionId, NamesTheAgentAndTheProcess) {
  EXPECT_EQ(format_session_id(AgentKind::claude, 4242), "kiv-claude-4242");
  EXPECT_EQ(format_session_id(AgentKind::shell, 7), "kiv-shell-7");
}

TEST(PspError, DisplaysTheStartAndDirectoryCauses) {
  EXPECT_EQ((PspError{PspError::Start{"No such file or directory (os error 2)"}}).display(),
            "psp: failed to start: No such file or directory (os error 2)");
  EXPECT_EQ((PspError{PspError::SocketDir{"Permission denied (os error 13)"}}).display(),
            "psp: failed to create socket directory: Permission denied (os error 13)");
  // The first field is false for a process ended by a signal, so the number 9 is shown and the
  // exit code is ignored.
  EXPECT_EQ((PspError{PspError::ExitedEarly{ExitStatus{false, 0, 9}}}).display(),
            "psp: process exited immediately (signal: 9 (SIGKILL))");
}

}  // namespace
}  // namespace kiv
