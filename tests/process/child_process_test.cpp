/*
 * Runs real programs such as sh, cat and sleep to pin down how children are started, fed, read,
 * stopped and reaped. The RunCaptured tests go through run_captured, which takes a child from
 * start to collected output and status in one call; the ChildSpawn tests hold a Child and drive
 * its pipes and waiting themselves. ChildStartPath repeats its tests with and without a
 * parent-death signal, since both ways of starting must behave alike. Tests that change signals or
 * PATH, which belong to the whole process, restore them before asserting, because a failed ASSERT
 * leaves the test at once.
 */
#include "process/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

TEST(RunCaptured, SeparatesOutputStreamsAndExitCode) {
  auto result = run_captured({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text, "out\n");
  EXPECT_EQ(result->stderr_text, "err\n");
  EXPECT_TRUE(result->status.exited);
  EXPECT_EQ(result->status.code, 3);
  EXPECT_FALSE(result->status.success());
  EXPECT_EQ(result->status.display(), "exit status: 3");
}

TEST(RunCaptured, TellsASignalFromAnExitCode) {
  // $$ is the shell's own id, so the direct child dies of the signal. Had the shell merely run a
  // command that was killed, it would report an ordinary exit code, 143 for SIGTERM.
  auto result = run_captured({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->status.exited);
  EXPECT_EQ(result->status.signal, SIGTERM);
  EXPECT_EQ(result->status.display(), "signal: 15 (SIGTERM)");
}

TEST(RunCaptured, LargeInputAndOutputOnBothStreamsDoNotDeadlock) {
  // Far more than a pipe buffer in every direction at once.
  std::string input(4 * 1024 * 1024, 'x');
  CaptureOptions options;
  options.stdin_text = input;
  // The script reads its input to the end before it writes, then fills stderr before touching
  // stdout. A caller that wrote without closing stdin, or drained stdout before stderr, would hang
  // here: both sides would wait for each other.
  auto result = run_captured({"python3", "-c",
                              "import sys\n"
                              "data = sys.stdin.read()\n"
                              "sys.stderr.write('e' * 3000000)\n"
                              "sys.stdout.write(data)\n"},
                             options);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stdout_text.size(), input.size());
  EXPECT_EQ(result->stderr_text.size(), 3000000u);
  EXPECT_TRUE(result->status.success());
}

TEST(RunCaptured, AChildThatLeavesItsInputUnreadDoesNotEndTheCaller) {
  // This test program keeps SIGPIPE's default action: the input the child never reads must
  // fail the write, not end the program.
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  CaptureOptions options;
  // 1 MiB is more than a default Linux pipe holds (64 KiB), so the write cannot finish before the
  // child exits. The rounds repeat it because the child may be gone before the write starts or in
  // the middle of it.
  options.stdin_text = std::string(1 << 20, 'x');
  for (int round = 0; round < 10; ++round) {
    auto result = run_captured({"true"}, options);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->status.success());
  }
}

// Output past the limit does not disturb the child: head writes 100000 bytes, ten are kept, and
// the status is still a success. Truncation shows in the flag alone, so a caller that needs whole
// output must look at it.
TEST(RunCaptured, BoundsWhatItKeeps) {
  CaptureOptions options;
  options.max_output_bytes = 10;
  auto result = run_captured({"sh", "-c", "head -c 100000 /dev/zero"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_text.size(), 10u);
  EXPECT_TRUE(result->stdout_truncated);
  EXPECT_TRUE(result->status.success());
}

TEST(RunCaptured, HandsOutputToItsConsumerAndEndsTheChildWhenItRefuses) {
  // The whole output passes through the consumer and none of it is kept.
  std::size_t seen = 0;
  CaptureOptions options;
  // The output arrives in pieces of no promised size, so the test adds up their lengths. Returning
  // true asks for more. Stderr has no consumer here and is kept as usual.
  options.stdout_consumer = [&](std::string_view piece) {
    seen += piece.size();
    return true;
  };
  auto whole = run_captured({"sh", "-c", "head -c 100000 /dev/zero; echo err >&2"}, options);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(seen, 100000u);
  EXPECT_EQ(whole->stdout_size, 100000u);
  EXPECT_TRUE(whole->stdout_text.empty());
  EXPECT_EQ(whole->stderr_text, "err\n");
  EXPECT_FALSE(whole->stdout_refused);
  EXPECT_TRUE(whole->status.success());

  // A child that would write without end is killed at the first piece refused.
  options.stdout_consumer = [](std::string_view) { return false; };
  // exec replaces the shell with cat, so the process that gets killed is the one that writes.
  // Otherwise the shell could die and leave an endless writer behind.
  auto refused = run_captured({"sh", "-c", "exec cat /dev/zero"}, options);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->stdout_refused);
  EXPECT_FALSE(refused->status.exited);
}

TEST(RunCaptured, KillsTheChildAtTheDeadline) {
  CaptureOptions options;
  options.timeout = std::chrono::milliseconds(100);
  // sleep is a grandchild that holds the output pipes as well. If the shell alone were killed, a
  // reader waiting for the end of the output would wait out the 30 seconds; a group of their own
  // lets one signal reach both.
  options.new_process_group = true;
  auto result = run_captured({"sh", "-c", "sleep 30 & wait"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->status.exited);
}

TEST(RunCaptured, ChildrenStartWithDefaultSigpipeAndNoStdinByDefault) {
  // We ignore SIGPIPE in the program; children must not inherit that.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, whereas a handler is reset to the default. That
  // makes SIG_IGN the setting a child would inherit unless the start code resets it.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  // grep reads its own status, which it inherits through the shell. The bare cat then proves that
  // stdin is empty: on an inherited terminal it would wait for input and "done" would not appear.
  auto result = run_captured({"sh", "-c", "grep SigIgn /proc/self/status; cat; echo done"});
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result.has_value());
  unsigned long long ignored_mask =
      std::stoull(result->stdout_text.substr(result->stdout_text.find(':') + 1), nullptr, 16);
  // Signal n is bit n - 1 of the mask. SIGPIPE is 13, so the bit tested is 1 << 12, or 0x1000.
  EXPECT_EQ(ignored_mask & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_TRUE(result->stdout_text.ends_with("done\n"));
}

TEST(RunCaptured, PassesOnlyRequestedDescriptors) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  UniqueFd not_passed(open("/dev/null", O_RDONLY | O_CLOEXEC));
  CaptureOptions options;
  // Both descriptors are close-on-exec in this process, so the listed one reaches the child by
  // request alone. It keeps its number there, which is why the script can be built from
  // write_end.get().
  options.inherited_fds = {write_end.get()};
  std::string script = "echo hello >&" + std::to_string(write_end.get()) + "; test -e /proc/self/fd/" +
                       std::to_string(not_passed.get()) + " && echo leaked || echo closed";
  auto result = run_captured({"sh", "-c", script}, options);
  ASSERT_TRUE(result.has_value());
  // With this process's write end closed, a child that wrote nothing makes the read return 0 and
  // fail the check instead of blocking.
  write_end.reset();
  char buffer[16] = {};
  ASSERT_GT(read(read_end.get(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "hello\n");
  EXPECT_EQ(result->stdout_text, "closed\n");
}

TEST(RunCaptured, UsesEnvironmentAndWorkingDirectory) {
  CaptureOptions options;
  // The list replaces the environment rather than adding to it. HOME is therefore unset, and the
  // unquoted empty word vanishes from echo's output, leaving "this" without a trailing space.
  options.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  options.working_directory = "/";
  auto result = run_captured({"sh", "-c", "echo $ONLY $HOME; pwd"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_text, "this\n/\n");
}

// A failed exec comes back from spawn itself with its errno. The caller does not get a Child that
// later exits with some conventional code.
TEST(ChildSpawn, MissingProgramIsAnErrorValue) {
  auto child = Child::spawn(SpawnRequest({"/nonexistent/kiv-no-such-program"}));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().os_code, ENOENT);
}

// Linux ties the parent-death signal to the thread that created the child, not to the whole
// process. A caller that spawns from a short-lived thread therefore loses the child when that
// thread ends, as this test shows.
TEST(ChildSpawn, AParentDeathSignalArrivesWhenTheSpawningThreadEnds) {
  std::optional<Child> child;
  SpawnRequest request({"sleep", "30"});
  request.parent_death_signal = SIGTERM;
  std::thread([&] {
    auto spawned = Child::spawn(request);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().display();
    // Moved out so that the Child object outlives the lambda. If it were destroyed there, the drop
    // would kill the child and hide whether the parent-death signal arrived. A failed ASSERT
    // leaves just the lambda, hence the second check after the join.
    child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->display(), "signal: 15 (SIGTERM)");
}

TEST(ChildSpawn, ChildrenWithAParentDeathSignalGetTheirStreamsDescriptorsAndDirectory) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  SpawnRequest request({"sh", "-c", "pwd; echo placed >&3; cat"});
  request.parent_death_signal = SIGTERM;
  request.stdin_mode = Stdio::pipe;
  request.stdout_mode = Stdio::pipe;
  request.stderr_mode = Stdio::null;
  // Placed descriptors are renumbered in the child, the first one to 3, so the script can name 3
  // without knowing the number used here. Inherited descriptors keep theirs.
  request.placed_fds = {write_end.get()};
  request.working_directory = dir.path().string();
  auto child = Child::spawn(request);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  // The read loop further down runs until end of file, which does not come while this process
  // still holds a write end.
  write_end.reset();
  {
    // Closing the pipe at the end of this scope is what lets cat finish; without it the output
    // loop below would wait forever.
    UniqueFd input = child->take_stdin();
    ASSERT_TRUE(write_all(input.get(), "typed\n"));
  }
  UniqueFd output = child->take_stdout();
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(output.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(text, dir.path().string() + "\ntyped\n");
  std::string placed;
  for (ssize_t got; (got = read(read_end.get(), buffer, sizeof buffer)) > 0;)
    placed.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(placed, "placed\n");
  EXPECT_TRUE(child->wait().value().success());

  auto missing = [] {
    SpawnRequest absent({"kiv-no-such-program-anywhere"});
    absent.parent_death_signal = SIGTERM;
    return Child::spawn(absent);
  }();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

// Signal 0 delivers nothing and just asks whether the process exists. A zombie still exists and
// would give 0, so ESRCH proves that the child was both killed and waited for.
TEST(ChildSpawn, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = Child::spawn(SpawnRequest({"sleep", "30"}));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // The outer result says whether the query worked; the empty optional inside it says that the
    // child is still running.
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
  }
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie left
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildSpawn, HasExitedLeavesTheChildUnreapedUntilWaited) {
  auto child = Child::spawn(SpawnRequest({"sh", "-c", "exit 4"}));
  ASSERT_TRUE(child.has_value());
  Result<bool> exited = false;
  // Polls for at most 500 times 10 ms, about five seconds, and stops early on an error or once the
  // child has exited.
  for (int i = 0; i < 500 && exited && !*exited; ++i) {
    exited = child->has_exited();
    if (exited && !*exited) usleep(10000);
  }
  ASSERT_TRUE(exited.has_value());
  ASSERT_TRUE(*exited);
  // Still a zombie: its id is not free for another process yet.
  EXPECT_EQ(kill(child->pid(), 0), 0);
  // has_exited left the status in place, so wait can still collect the code 4.
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 4);
}

TEST(ChildSpawn, OutputCanGoToAGivenDescriptor) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  SpawnRequest request({"sh", "-c", "echo to-the-descriptor"});
  request.stdout_mode = Stdio::file;
  request.stdout_file = write_end.get();
  auto child = Child::spawn(request);
  ASSERT_TRUE(child.has_value());
  // The child has its own copy of the descriptor by now. Closing this one keeps the read from
  // blocking if the child writes nothing.
  write_end.reset();
  char buffer[64] = {};
  ASSERT_GT(read(read_end.get(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "to-the-descriptor\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(ChildSpawn, AReleasedChildInASessionOfItsOwnKeepsRunning) {
  SpawnRequest request({"sleep", "30"});
  request.new_session = true;
  pid_t pid;
  {
    auto child = Child::spawn(request);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // A session leader's session id equals its process id. The check comes straight after spawn,
    // so the session must exist by the time spawn returns.
    EXPECT_EQ(getsid(pid), pid);
    // After release the end of the scope no longer kills the child. Nothing else ends or reaps it
    // either, so the test does both below.
    child->release();
  }
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Its address is what matters: the signal test compares it to tell that the installed handler is
// still the same function.
void handle_nothing(int) {}

/// Both ways a child starts: plainly, and with a parent-death signal, which the child must ask
/// for itself before its program runs.
class ChildStartPath : public ::testing::TestWithParam<int> {
 protected:
  int parent_death_signal() const { return GetParam(); }
  // A parameter of 0 asks for no parent-death signal. Tests build their requests here so that both
  // paths run the same body.
  SpawnRequest request(std::vector<std::string> argv) const {
    SpawnRequest request(std::move(argv));
    request.parent_death_signal = GetParam();
    return request;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, ChildStartPath, ::testing::Values(0, SIGTERM),
                         [](const auto& path) { return path.param == 0 ? "Plain" : "WithParentDeathSignal"; });

TEST_P(ChildStartPath, StartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  // What this thread blocks, ignores or handles reaches the child in no way, and is as it was
  // once the child started.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle {};
  handle.sa_handler = handle_nothing;
  struct sigaction previous_pipe {};
  struct sigaction previous_usr2 {};
  sigaction(SIGPIPE, &ignore, &previous_pipe);
  sigaction(SIGUSR2, &handle, &previous_usr2);
  CaptureOptions options;
  options.parent_death_signal = parent_death_signal();
  // cat is run directly, without a shell in between that could change signal settings of its own
  // before the status is read.
  auto result = run_captured({"cat", "/proc/self/status"}, options);
  sigset_t mask_after;
  // Restoring the old mask also returns the one in force until now, which is the mask as the spawn
  // left it. SIGUSR2's handler is fetched the same way below.
  pthread_sigmask(SIG_SETMASK, &previous_mask, &mask_after);
  struct sigaction usr2_after {};
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  sigaction(SIGUSR2, &previous_usr2, &usr2_after);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  std::string signal_lines;
  // The leading newline ties each name to the start of a line. One field answers for each setting
  // made above: SIGUSR1 blocked, SIGPIPE ignored, SIGUSR2 handled.
  for (const char* field : {"\nSigBlk:", "\nSigIgn:", "\nSigCgt:"}) {
    const std::size_t start = result->stdout_text.find(field);
    ASSERT_NE(start, std::string::npos) << field;
    // start is the newline before the field, so the text begins one later and the length takes in
    // the closing newline. With start at 10 and the next newline at 40, 30 characters from 11 to
    // 40 are copied.
    signal_lines += result->stdout_text.substr(start + 1, result->stdout_text.find('\n', start + 1) - start);
  }
  // The internal signals of the C library (32 and 33) as well: a program that is not built on
  // it may well use them.
  EXPECT_EQ(signal_lines, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
  // A signal must be blocked afterwards exactly if it is SIGUSR1 or was blocked before the test.
  // With glibc SIGRTMIN is normally 34, so this covers 1 to 33.
  for (int number = 1; number < SIGRTMIN; ++number) {
    EXPECT_EQ(sigismember(&mask_after, number), number == SIGUSR1 || sigismember(&previous_mask, number) == 1)
        << sigabbrev_np(number);
  }
  EXPECT_EQ(usr2_after.sa_handler, handle_nothing);
}

TEST_P(ChildStartPath, LeadsANewGroupOrSessionAsAsked) {
  struct Case {
    const char* what;
    bool new_process_group;
    bool new_session;
  };
  for (const Case& asked :
       {Case{"neither", false, false}, Case{"a group", true, false}, Case{"a session", false, true}}) {
    SCOPED_TRACE(asked.what);
    // cat with a piped stdin stays alive until that pipe is closed, so its group and session can
    // be queried without a race against its exit.
    SpawnRequest spawn = request({"cat"});
    spawn.stdin_mode = Stdio::pipe;
    spawn.stdout_mode = Stdio::null;
    spawn.new_process_group = asked.new_process_group;
    spawn.new_session = asked.new_session;
    auto child = Child::spawn(spawn);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    const pid_t pid = child->pid();
    // A new session also makes its leader the leader of a new group, so either request must give a
    // group id equal to the process id.
    EXPECT_EQ(getpgid(pid) == pid, asked.new_process_group || asked.new_session);
    EXPECT_EQ(getsid(pid) == pid, asked.new_session);
    EXPECT_EQ(getpgid(pid) == getpgid(0), !asked.new_process_group && !asked.new_session);
    child->take_stdin().reset();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->display();
  }
}

TEST_P(ChildStartPath, AChildThatCannotStartIsAnErrorValue) {
  TempDir dir;
  const auto not_executable = dir.path() / "not-executable";
  test_support::write_text(not_executable, "#!/bin/sh\n", 0644);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::optional<std::string> working_directory;
    int os_code;
  };
  // The last row fails although the program "true" exists: a working directory that cannot be
  // entered is reported from spawn too, with the same ENOENT as a missing program.
  const Case cases[] = {
      {"a program path that does not exist", {"/nonexistent/kiv-no-such-program"}, std::nullopt, ENOENT},
      {"a program found nowhere on PATH", {"kiv-no-such-program-anywhere"}, std::nullopt, ENOENT},
      {"a file without an execute bit", {not_executable.string()}, std::nullopt, EACCES},
      {"a directory", {dir.path().string()}, std::nullopt, EACCES},
      {"a working directory that does not exist", {"true"}, (dir.path() / "missing").string(), ENOENT},
  };
  for (const Case& failing : cases) {
    SCOPED_TRACE(failing.what);
    SpawnRequest spawn = request(failing.argv);
    spawn.working_directory = failing.working_directory;
    auto child = Child::spawn(spawn);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().os_code, failing.os_code) << child.error().display();
  }
}

TEST_P(ChildStartPath, AProgramThatCannotStartSaysWhyNamingTheFile) {
  TempDir dir;
  const fs::path directory = dir / "directory";
  const fs::path interpreter = dir / "interpreter";
  const fs::path unexecutable = dir / "unexecutable";
  const fs::path good = dir / "good";
  fs::create_directories(directory / "podman");
  // The interpreter line carries an argument, -e, which must not become part of the path named in
  // the message.
  test_support::write_text(interpreter / "podman", "#!" + (dir / "no/bash").string() + " -e\nexit 0\n", 0755);
  test_support::write_text(unexecutable / "podman", "#!/bin/sh\nexit 0\n", 0644);
  test_support::write_text(good / "podman", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    const char* what;
    std::string path_value;
    std::string program;
    std::optional<std::string> message;  ///< nothing: it starts
    int os_code;
  };
  // When several candidates fail, the message lists them in PATH order, joined by semicolons. The
  // code in that row is ENOENT although two of its three candidates fail with EACCES.
  const Case cases[] = {
      {"a directory named like it", directory.string(), "podman", (directory / "podman").string() + " is a directory",
       EACCES},
      {"a script whose interpreter is missing", interpreter.string(), "podman",
       (interpreter / "podman").string() + ": its interpreter " + (dir / "no/bash").string() + " does not exist",
       ENOENT},
      {"a file without an execute bit", unexecutable.string(), "podman",
       (unexecutable / "podman").string() + " is not executable", EACCES},
      {"nothing on PATH", (dir / "nothing").string(), "podman", "podman was not found on PATH", ENOENT},
      {"each of several candidates",
       directory.string() + ":" + unexecutable.string() + ":" + interpreter.string(), "podman",
       (directory / "podman").string() + " is a directory; " + (unexecutable / "podman").string() +
           " is not executable; " + (interpreter / "podman").string() + ": its interpreter " +
           (dir / "no/bash").string() + " does not exist",
       ENOENT},
      {"every one that cannot start before one that can",
       directory.string() + ":" + interpreter.string() + ":" + unexecutable.string() + ":" + good.string(), "podman",
       std::nullopt, 0},
      {"a directory named by its path", "/nonexistent", (directory / "podman").string(),
       (directory / "podman").string() + " is a directory", EACCES},
      {"a script named by its path", "/nonexistent", (interpreter / "podman").string(),
       (interpreter / "podman").string() + ": its interpreter " + (dir / "no/bash").string() + " does not exist",
       ENOENT},
  };
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (const Case& tried : cases) {
    SCOPED_TRACE(tried.what);
    setenv("PATH", tried.path_value.c_str(), 1);
    auto child = Child::spawn(request({tried.program}));
    auto resolved = resolve_program(tried.program);
    setenv("PATH", saved.c_str(), 1);
    if (!tried.message) {
      ASSERT_TRUE(child.has_value()) << child.error().display();
      EXPECT_TRUE(child->wait().value().success());
      // resolve_program passes over the directory but stops at the script with an execute bit,
      // whose missing interpreter does not count. Spawn goes on from there to the copy in good, so
      // the two can name different files.
      EXPECT_EQ(resolved.value_or(""), (interpreter / "podman").string()) << "the first that exec may run";
      continue;
    }
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().display(), *tried.message);
    EXPECT_EQ(child.error().os_code, tried.os_code);
  }
}

TEST_P(ChildStartPath, KeepsOnlyItsStreamsAndPlacedDescriptorsWhenAsked) {
  // Opened as one this process got from its own parent could be: without close-on-exec.
  UniqueFd opened(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // F_DUPFD returns the lowest free descriptor from 10 up and leaves close-on-exec off. Starting
  // at 10 keeps it clear of 3, where the placed descriptor goes.
  UniqueFd stray(fcntl(opened.get(), F_DUPFD, 10));
  ASSERT_TRUE(stray);
  for (bool close_others : {false, true}) {
    SCOPED_TRACE(close_others ? "closing the others" : "keeping the others");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    SpawnRequest spawn = request(
        {"sh", "-c",
         "echo placed >&3; test -e /proc/self/fd/" + std::to_string(stray.get()) + " && echo kept || echo closed"});
    spawn.stdout_mode = Stdio::pipe;
    spawn.placed_fds = {write_end.get()};
    spawn.close_other_descriptors = close_others;
    auto child = Child::spawn(spawn);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    write_end.reset();
    UniqueFd output = child->take_stdout();
    char buffer[64] = {};
    ASSERT_GT(read(output.get(), buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, close_others ? "closed\n" : "kept\n");
    char placed[64] = {};
    ASSERT_GT(read(read_end.get(), placed, sizeof placed - 1), 0);
    EXPECT_STREQ(placed, "placed\n");
    EXPECT_TRUE(child->wait().value().success());
  }

  // The two wishes contradict each other, and spawn refuses the request instead of dropping one of
  // them silently.
  SpawnRequest both = request({"true"});
  both.inherited_fds = {stray.get()};
  both.close_other_descriptors = true;
  auto refused = Child::spawn(both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "a child that keeps only its placed descriptors cannot inherit others");
}

TEST_P(ChildStartPath, ChildrenStartFromSeveralThreadsAtOnce) {
  // A child runs in this program's memory until its program replaces it, while the other
  // threads go on spawning, allocating and taking locks.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        CaptureOptions options;
        // run_captured waits for its child in the thread that started it, so no thread ends early
        // and sets off the parent-death signal.
        options.parent_death_signal = parent_death_signal();
        options.stdin_text = "round " + std::to_string(round);
        auto result = run_captured({"cat"}, options);
        // Threads count successes instead of asserting, and the total must reach 4 times 25. The
        // text differs by round, so output from another round would not be counted.
        if (result && result->status.success() && result->stdout_text == *options.stdin_text) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 100);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A Linux wait status holds the signal in its low seven bits, the core flag in 0x80 and the exit
// code in the next byte. SIGABRT | 0x80 is 0x86: signal 6 with a core. 3 << 8 is 768: no signal,
// exit code 3.
TEST(ExitStatusDisplay, SaysWhenACoreWasDumped) {
  EXPECT_EQ(ExitStatus::from_wait_status(SIGABRT | 0x80).display(), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGKILL).display(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ExitStatus::from_wait_status(3 << 8).display(), "exit status: 3");
}

}  // namespace
}  // namespace kiv
