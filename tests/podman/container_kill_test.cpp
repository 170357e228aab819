#include "podman/container_kill.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "podman/container_watch.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

const std::string container_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ContainerProcesses, EveryProcessOfTheContainersNamespaceIsKilledAndConmonIsLeftToSeeIt) {
  struct Case {
    const char* what;
    std::string noted_id;
    bool killed;
  };
  const Case cases[] = {
      {"conmon of this container", container_id, true},
      {"a conmon of another container by now", std::string(64, 'f'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir temp;
    const fs::path pids = temp.path() / "pids";
    // A stand-in conmon (unshare, which stays in this PID namespace) whose child is the init
    // of a namespace of its own, with a process that started a session of its own in there;
    // the child dies with it, should the test kill it.
    auto conmon = Child::spawn(
        SpawnRequest({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "sh", "-c",
                      "sleep 1000 & setsid sleep 1000 & echo ready >> \"$1\"; wait", container_id, pids.string()}));
    ASSERT_TRUE(conmon.has_value()) << conmon.error().display();
    ASSERT_TRUE(test_support::wait_for_condition([&] { return read_text(pids).ends_with("ready\n"); }));
    const fs::path files = temp.path() / "files";
    write_text(files / CONTAINER_ID_FILE, c.noted_id + "\n");
    write_text(files / CONMON_PID_FILE, std::to_string(conmon->pid()));

    auto killed = kill_container_processes(files);
    if (c.killed) {
      ASSERT_TRUE(killed.has_value()) << killed.error().display();
      // The init at least: the others may be gone with it before they are looked for.
      EXPECT_GE(*killed, 1u);
      // Its child's end ends the stand-in conmon (which passes the child's signal on).
      auto ended = conmon->wait();
      ASSERT_TRUE(ended.has_value());
    } else {
      ASSERT_FALSE(killed.has_value());
      EXPECT_EQ(killed.error().display(), "the container's conmon no longer runs");
      auto running = conmon->try_wait();
      ASSERT_TRUE(running.has_value());
      EXPECT_FALSE(running->has_value());
      kill(conmon->pid(), SIGKILL);
      ASSERT_TRUE(conmon->wait().has_value());
    }
  }
}

TEST(ContainerProcesses, EndedThroughTheirInitTheyAreAllGoneOnceItReturns) {
  test_support::TempDir temp;
  const fs::path pids = temp.path() / "pids";
  // The stand-in conmon's child is the init of a PID namespace of its own, with a process that
  // ignores every signal it can and one in a session of its own.
  auto conmon = Child::spawn(
      SpawnRequest({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "sh", "-c",
                    "sh -c 'trap \"\" TERM HUP INT; echo $$ >> \"$0\"; while :; do sleep 1; done' \"$1\" & "
                    "setsid sleep 1000 & echo ready >> \"$1\"; wait",
                    container_id, pids.string()}));
  ASSERT_TRUE(conmon.has_value()) << conmon.error().display();
  ASSERT_TRUE(test_support::wait_for_condition([&] {
    const std::string text = read_text(pids);
    return text.find("ready\n") != std::string::npos && text.size() > std::string("ready\n").size();
  }));
  // The processes of the init's namespace: the init is the stand-in conmon's only child.
  const std::string init = read_text(fs::path("/proc") / std::to_string(conmon->pid()) / "task" /
                                     std::to_string(conmon->pid()) / "children");
  const fs::path space = fs::read_symlink(fs::path("/proc") / init.substr(0, init.find(' ')) / "ns/pid");
  std::vector<pid_t> inside;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "ns/pid", error) == space && !error) inside.push_back(std::stoi(name));
  }
  ASSERT_GE(inside.size(), 3u);

  auto ended = end_container_processes(ContainerNotes{container_id, conmon->pid()}, std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value()) << ended.error().display();
  EXPECT_TRUE(*ended);
  for (pid_t pid : inside) EXPECT_FALSE(test_support::process_running(pid)) << pid;
  ASSERT_TRUE(conmon->wait().has_value());

  EXPECT_EQ(
      end_container_processes(ContainerNotes{container_id, conmon->pid()}, std::chrono::seconds(1)).error().display(),
      "the container's conmon no longer runs");
}

TEST(ContainerProcesses, NotesThatAreMissingOrDoNotReadStopNothing) {
  test_support::TempDir temp;
  const fs::path files = temp.path() / "files";
  fs::create_directories(files);
  EXPECT_EQ(kill_container_processes(files).error().display(), "podman has not noted the container's processes yet");
  write_text(files / CONTAINER_ID_FILE, "not hexadecimal\n");
  write_text(files / CONMON_PID_FILE, "12\n");
  EXPECT_EQ(kill_container_processes(files).error().display(), "podman's notes of the container do not read");
}

}  // namespace
}  // namespace kiv
