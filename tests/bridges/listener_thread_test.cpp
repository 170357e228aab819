/*
 * Checks the one thread that watches the listening sockets of the process: it starts with the
 * first watch, serves accept loops and the webview relay alike, and is joined when the last watch
 * goes. The tests find it by its name under /proc/self/task. That state belongs to the whole
 * process, so each test has to drop its watches before the next one counts threads or copies.
 */
#include "bridges/listener_thread.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/accept_loop.h"
#include "support/bridge_test_support.h"
#include "bridges/webview_relay/webview_relay.h"
#include "support/test_support.h"
#include "util/socket_io.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

/// The process's threads named `LISTENER_THREAD_NAME`.
std::size_t listener_threads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ended since the listing has no name to read.
    std::string name = test_support::read_text(entry.path() / "comm");
    // The kernel ends the name with a line break and keeps at most 15 characters of it, so a
    // longer constant would never match.
    if (name == std::string(LISTENER_THREAD_NAME) + "\n") ++count;
  }
  return count;
}

TEST(ListenerThread, EveryListenerOfTheProcessIsWatchedByOneThread) {
  test_support::TempDir temp;
  ASSERT_EQ(listener_threads(), 0u);
  {
    // Holds the loops until the end of the block; a loop dropped earlier would stop serving its
    // socket.
    std::vector<AcceptLoop> loops;
    for (const char* name : {"clipboard.sock", "auth-proxy.sock", "other.sock"}) {
      auto listener = listen_unix_socket(temp / name);
      ASSERT_TRUE(listener);
      // The name is copied into the handler, which runs on another thread after this round of the
      // loop is over.
      auto serve = [name = std::string(name)](UniqueFd connection) {
        (void)send_all(connection.get(), name + " served\n");
      };
      auto loop = AcceptLoop::start(std::move(*listener), serve, make_bridge_log(), BridgeSource::clipboard);
      ASSERT_TRUE(loop);
      loops.push_back(std::move(*loop));
    }
    auto relay = start_webview_relay(temp / "relay");
    ASSERT_TRUE(relay);
    // The thread names itself once it runs; it was started by the first watch.
    for (int attempt = 0; attempt < 1000 && listener_threads() == 0; ++attempt) std::this_thread::sleep_for(10ms);
    // Still one after four listeners were started: three accept loops and the relay.
    EXPECT_EQ(listener_threads(), 1u);
    for (const char* name : {"clipboard.sock", "auth-proxy.sock", "other.sock"}) {
      auto client = test_support::LineClient::connect(temp / name);
      EXPECT_EQ(client.line(), std::string(name) + " served");
    }
    auto url = register_relay_port(relay->socket_path(), 8000, "/");
    EXPECT_TRUE(url) << url.error().message;
  }
  // The last listener's drop has joined the thread.
  EXPECT_EQ(listener_threads(), 0u);
}

TEST(ListenerThread, CopiesAreTakenOfTheWatchedUnixSocketsOnly) {
  test_support::TempDir temp;
  auto unix_listener = listen_unix_socket(temp / "bridge.sock");
  auto tcp_listener = listen_loopback_tcp(LoopbackAddress::ipv4, 0, 16);
  ASSERT_TRUE(unix_listener && tcp_listener);
  {
    auto unix_watch = ListenerWatch::start(unix_listener->get(), [] { return 0ms; });
    auto tcp_watch = ListenerWatch::start(tcp_listener->get(), [] { return 0ms; });
    ASSERT_TRUE(unix_watch && tcp_watch);
    const std::vector<UniqueFd> copies = copies_of_watched_listeners();
    // Two sockets are watched but only one copy comes back, as the TCP listener is left out.
    ASSERT_EQ(copies.size(), 1u);
    struct stat copy {};
    struct stat original {};
    ASSERT_EQ(fstat(copies[0].get(), &copy), 0);
    ASSERT_EQ(fstat(unix_listener->get(), &original), 0);
    // The descriptor numbers differ, so the inode tells that both refer to the same socket.
    EXPECT_EQ(copy.st_ino, original.st_ino);
    EXPECT_NE(fcntl(copies[0].get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(copies_of_watched_listeners().empty());
}

TEST(ListenerThread, AWatchDroppedDuringItsHandlerWaitsForTheHandlerToEnd) {
  test_support::TempDir temp;
  auto listener = listen_unix_socket(temp / "slow.sock");
  ASSERT_TRUE(listener);
  std::atomic<bool> entered = false;
  std::atomic<bool> dropping = false;
  std::atomic<bool> finished = false;
  // The handler goes on only once the drop has begun: a drop that did not wait for it would
  // return before it finished.
  auto watch = ListenerWatch::start(listener->get(), [&] {
    auto connection = accept_pending_connection(listener->get());
    entered = true;
    // At most 10,000 waits of 1 ms, so the handler ends after some ten seconds even if the drop
    // never begins.
    for (int spin = 0; spin < 10'000 && !dropping; ++spin) std::this_thread::sleep_for(1ms);
    finished = true;
    return std::chrono::milliseconds(0);
  });
  ASSERT_TRUE(watch);
  // This connection makes the listener readable, which is what sets the handler off.
  auto client = connect_unix_socket(temp / "slow.sock", geteuid());
  ASSERT_TRUE(client);
  while (!entered) std::this_thread::yield();
  // Records `finished` at the moment the drop returned. Reading it after the join could show true
  // even for a drop that had not waited.
  std::optional<bool> finished_at_drop;
  std::thread dropper([&] {
    // Has to be set before the assignment below, which blocks until the handler has seen it.
    dropping = true;
    *watch = ListenerWatch();
    finished_at_drop = finished.load();
  });
  dropper.join();
  EXPECT_EQ(finished_at_drop, true);
  EXPECT_FALSE(watch->active());
}

}  // namespace
}  // namespace kiv
