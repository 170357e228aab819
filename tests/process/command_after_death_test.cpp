#include "process/command_after_death.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"
#include "util/wait_ready.h"

namespace kiv {
namespace {

using test_support::TempDir;

/// Whether `path` appears within a generous time (the watcher runs on its own schedule).
bool appears(const std::filesystem::path& path) {
  return wait_until_ready<bool>(std::chrono::seconds(20), std::chrono::milliseconds(20),
                                [&]() -> std::optional<bool> {
                                  if (std::filesystem::exists(path)) return true;
                                  return std::nullopt;
                                })
      .has_value();
}

/// Kills `pid`, a child of the test, and reaps it.
void kill_with_sigkill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

/// A child of the test that arms a guard with `arm` and then waits to be killed: it can clean
/// nothing up itself. Returns its process id once the guard is armed; -1 when it was not.
pid_t owner_that_armed(const std::function<Result<CommandAfterDeath>()>& arm) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t owner = fork();
  if (owner == 0) {
    close(ready[0]);
    auto armed = arm();
    char byte = armed ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool told = owner > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (told && byte == 'y') return owner;
  if (owner > 0) kill_with_sigkill(owner);
  return -1;
}

TEST(CommandAfterDeath, RunsOnceItsOwnerWasKilled) {
  TempDir dir;
  // Words a shell would take apart or expand reach the command as they are.
  const auto marker = dir.path() / "ran; $(false) * 'x\"";
  const pid_t owner = owner_that_armed([&] { return CommandAfterDeath::arm({"touch", marker.string()}); });
  ASSERT_GT(owner, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  kill_with_sigkill(owner);
  EXPECT_TRUE(appears(marker));
}

TEST(CommandAfterDeath, NeverRunsOnceDropped) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  pid_t watcher = -1;
  {
    auto armed = CommandAfterDeath::arm({"touch", marker.string()});
    ASSERT_TRUE(armed.has_value()) << armed.error().display();
    watcher = armed->watcher();
    ASSERT_GT(watcher, 0);
  }
  // The watcher was killed and reaped before its pipe ended: nothing can run the command now.
  EXPECT_EQ(kill(watcher, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CommandAfterDeath, AProgramStartedAheadRunsAtOnceAndGoesOnOnlyOnceItsOwnerWasKilled) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  // The program itself waits for its input to end, as `wait_until_owner_ended` does.
  const std::string script = "cat > /dev/null; touch \"$0\"";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(ready[0]);
    auto armed = CommandAfterDeath::arm({"sh", "-c", script, marker.string()}, AfterDeathStart::ahead);
    const pid_t watcher = armed ? armed->watcher() : -1;
    (void)!write(ready[1], &watcher, sizeof watcher);
    for (;;) pause();
  }
  close(ready[1]);
  pid_t watcher = -1;
  ASSERT_EQ(read(ready[0], &watcher, sizeof watcher), static_cast<ssize_t>(sizeof watcher));
  close(ready[0]);
  ASSERT_GT(watcher, 0);
  // No shell waits in front of it: the program's own words are its command line. The kernel
  // lets the spawning parent go on before it has set up the new program's arguments, so they
  // are waited for.
  std::string command_line;
  EXPECT_TRUE(test_support::wait_for_condition([&] {
    command_line = test_support::read_text("/proc/" + std::to_string(watcher) + "/cmdline");
    return !command_line.empty();
  }));
  EXPECT_NE(command_line.find('\0' + script + '\0'), std::string::npos) << command_line;
  EXPECT_EQ(command_line.find("while read"), std::string::npos) << command_line;
  EXPECT_FALSE(std::filesystem::exists(marker));
  kill_with_sigkill(owner);
  EXPECT_TRUE(appears(marker));
}

/// Whether a connection to the unix socket at `path` is accepted into its queue.
bool connects(const std::filesystem::path& path) {
  const UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST(CommandAfterDeath, TheDescriptorsItHoldsOutliveTheOwnerUntilTheCommandEnds) {
  TempDir dir;
  const auto socket_path = dir.path() / "bridge.sock";
  const auto marker = dir.path() / "ran";
  const std::string script =
      "cat > /dev/null; touch \"$0.woke\"; while [ ! -e \"$0.go\" ]; do sleep 0.01; done";
  const pid_t owner = owner_that_armed([&]() -> Result<CommandAfterDeath> {
    // Left open in the owner, which dies with it.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
      return fail("no listener");
    }
    return CommandAfterDeath::arm({"sh", "-c", script, marker.string()}, AfterDeathStart::ahead, {listener});
  });
  ASSERT_GT(owner, 0);
  kill_with_sigkill(owner);
  ASSERT_TRUE(appears(marker.string() + ".woke"));
  // The owner is gone; the command it left still holds the socket, which takes connections.
  EXPECT_TRUE(connects(socket_path));
  test_support::write_text(marker.string() + ".go", "");
  EXPECT_TRUE(test_support::wait_for_condition([&] { return !connects(socket_path); }));
}

TEST(CommandAfterDeath, TheWatcherIsNoCopyOfThisProgramAndHoldsNothingButItsStreams) {
  struct Case {
    const char* what;
    AfterDeathStart start;
    std::vector<std::string> command;
  };
  TempDir dir;
  const Case cases[] = {
      {"a shell waits, then runs the command", AfterDeathStart::after_death, {"touch", (dir.path() / "ran").string()}},
      {"the command started ahead waits itself", AfterDeathStart::ahead, {"cat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened as one this process got from its own parent could be: without close-on-exec.
    UniqueFd opened(open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd stray(fcntl(opened.get(), F_DUPFD, 10));
    ASSERT_TRUE(stray);
    auto armed = CommandAfterDeath::arm(c.command, c.start);
    ASSERT_TRUE(armed.has_value()) << armed.error().display();
    const pid_t watcher = armed->watcher();
    const std::filesystem::path process = "/proc/" + std::to_string(watcher);
    EXPECT_NE(std::filesystem::read_symlink(process / "exe"), std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(getsid(watcher), watcher);
    // The watcher's own start opens files for a moment (its libraries): what counts is what it
    // holds while it waits.
    const std::map<std::string, std::string> expected = {{"0", "a pipe"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    std::map<std::string, std::string> descriptors;
    const bool settled = test_support::wait_for_condition([&] {
      descriptors.clear();
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        descriptors[entry.path().filename().string()] = target.starts_with("pipe:") ? "a pipe" : target;
      }
      return descriptors == expected;
    });
    EXPECT_TRUE(settled);
    EXPECT_EQ(descriptors, expected);
  }
}

TEST(CommandAfterDeath, AMissingProgramIsRefusedAtOnce) {
  auto armed = CommandAfterDeath::arm({"kiv-no-such-program-anywhere"});
  ASSERT_FALSE(armed.has_value());
  EXPECT_EQ(armed.error().os_code, ENOENT);
}

}  // namespace
}  // namespace kiv
