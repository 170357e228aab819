/*
 * Tests the socket helpers over real sockets: socket pairs within the process, Unix sockets in a
 * temporary directory and loopback TCP. LineReader and read_some take an IoWait, which can end a
 * wait by idle time, by deadline or by a StopSignal, and the tests tell these endings apart by the
 * error's os_code. WorkerThreads is covered here as well.
 */
#include "util/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/worker_threads.h"

namespace kiv {
namespace {

using test_support::TempDir;

// Owns both ends of a connected stream; resetting one end lets the other read to the end of the
// stream.
struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(LineReader, SplitsLinesKeepsALastLineAndEndsWithNothing) {
  Pair pair = socket_pair();
  // So few bytes fit in the socket's buffer, so one thread can send first and read afterwards.
  ASSERT_TRUE(send_all(pair.a.get(), "one\n\ntwo\r\nthree"));
  pair.a.reset();
  LineReader reader(pair.b.get(), 100);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.read_line({});
    ASSERT_TRUE(line) << line.error().message;
    // An empty optional marks the end of the stream, whereas a blank line is an empty string and
    // the loop goes on.
    if (!*line) break;
    lines.push_back(**line);
  }
  // A line ends at "\n" alone: the "\r" stays part of its line, and the last line counts without a
  // newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two\r", "three"}));
}

TEST(LineReader, ALongLineIsReadWholeAndATooLongOneRefused) {
  Pair pair = socket_pair();
  std::string long_line(3 * 1024 * 1024, 'x');
  // Three mebibytes do not fit in the socket's buffer, so sending them from the reading thread
  // would block for ever. The second line is one byte over the 4096 allowed below.
  std::thread writer([&] { (void)send_all(pair.a.get(), long_line + "\n" + std::string(4097, 'y') + "\n"); });
  // The limit equals the line's length, which shows that a line of exactly the limit passes and
  // that its newline is not counted.
  LineReader reader(pair.b.get(), long_line.size());
  auto line = reader.read_line({});
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, long_line);
  LineReader strict(pair.b.get(), 4096);
  auto refused = strict.read_line({});
  writer.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "line longer than 4096 bytes");
}

TEST(SocketWaits, TimeOutAndStopEndAWait) {
  Pair pair = socket_pair();
  IoWait wait;
  // Nothing is ever sent and both ends stay open, so only the wait's own conditions can end these
  // reads.
  wait.idle_timeout = std::chrono::milliseconds(50);
  char byte;
  auto got = read_some(pair.b.get(), &byte, 1, wait);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code, ETIMEDOUT);

  auto stop = StopSignal::create();
  ASSERT_TRUE(stop);
  IoWait stoppable;
  stoppable.stop = &*stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop->trigger();
  });
  got = read_some(pair.b.get(), &byte, 1, stoppable);
  // Joined before the assertions: returning early with a thread still joinable would terminate the
  // whole process.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code, ECANCELED);
  EXPECT_TRUE(stop->triggered());

  IoWait past;
  // A deadline that has already passed gives the same code as the idle timeout.
  past.deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(read_some(pair.b.get(), &byte, 1, past).error().os_code, ETIMEDOUT);
}

TEST(ConnectUnixSocket, ConnectsOnlyToARealSocketOfTheOwner) {
  TempDir dir;
  auto listener = listen_unix_socket(dir / "s.sock", 4);
  ASSERT_TRUE(listener);
  auto connected = connect_unix_socket(dir / "s.sock", geteuid());
  ASSERT_TRUE(connected) << connected.error().message;
  // Both ends of this connection are in the test process, so the peer's id is our own.
  auto peer = socket_peer_pid(connected->get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, getpid());

  std::filesystem::create_symlink(dir / "s.sock", dir / "link.sock");
  test_support::write_text(dir / "file", "x");
  // The link names the good socket from above and is refused all the same.
  EXPECT_EQ(connect_unix_socket(dir / "link.sock", geteuid()).error().message, "not a socket (a symbolic link)");
  EXPECT_EQ(connect_unix_socket(dir / "file", geteuid()).error().message, "not a socket");
  EXPECT_EQ(connect_unix_socket(dir / "missing", geteuid()).error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(connect_unix_socket(dir / "s.sock", geteuid() + 1).error().message,
            fmt::format("socket owned by uid {} instead of {}", geteuid(), geteuid() + 1));
}

TEST(ConnectUnixSocket, AFullBacklogTimesOutInsteadOfHanging) {
  TempDir dir;
  // Nobody accepts on this listener, so its small queue fills up.
  auto listener = listen_unix_socket(dir / "s.sock", 0);
  ASSERT_TRUE(listener);
  std::vector<UniqueFd> held;
  Result<UniqueFd> connected = std::unexpected(Error("none"));
  for (int i = 0; i < 8; ++i) {
    connected = connect_unix_socket(dir / "s.sock", geteuid(), std::chrono::milliseconds(100));
    if (!connected) break;
    // Held open so that the connection keeps its place in the queue. If all eight attempts
    // succeeded, the last result would still hold a value and the check below would fail.
    held.push_back(std::move(*connected));
  }
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().os_code, ETIMEDOUT);
}

TEST(LoopbackListener, AcceptsUntilStopped) {
  auto listener = listen_loopback(8);
  ASSERT_TRUE(listener);
  EXPECT_GT(listener->port, 0);
  auto stop = StopSignal::create();
  ASSERT_TRUE(stop);
  IoWait wait;
  wait.stop = &*stop;
  // Triggered before the wait begins: a stop is remembered, so an accept that starts later still
  // sees it.
  stop->trigger();
  auto accepted = accept_connection(listener->fd.get(), wait);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().os_code, ECANCELED);
}

TEST(WorkerThreads, StartsUpToTheLimitAndJoinsEveryThread) {
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  {
    WorkerThreads workers(2);
    auto work = [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++done;
    };
    EXPECT_TRUE(workers.try_start(work));
    EXPECT_TRUE(workers.try_start(work));
    EXPECT_FALSE(workers.try_start(work));
    EXPECT_EQ(workers.running(), 2u);
    // Has to come before the scope ends, because the destructor joins threads that loop until this
    // is set.
    release = true;
  }
  EXPECT_EQ(done, 2);
}

TEST(LineReader, ExactByteCountsShareTheBufferWithLines) {
  Pair pair = socket_pair();
  ASSERT_TRUE(send_all(pair.b.get(), "one\ntwo\nrest-and-body"));
  // Ends the sending direction, so the reader meets the end of the stream after the bytes already
  // sent.
  shutdown(pair.b.get(), SHUT_WR);
  LineReader reader(pair.a.get(), 100);
  EXPECT_EQ(*reader.read_line({}), std::optional<std::string>("one"));
  // Six bytes cross a line's end: "two", the newline and "re". The next line then starts at
  // "st-and-body", since both calls read from the same buffer.
  EXPECT_EQ(reader.read_exact(6, {}).value(), "two\nre");
  EXPECT_EQ(*reader.read_line({}), std::optional<std::string>("st-and-body"));
  EXPECT_EQ(*reader.read_line({}), std::optional<std::string>());
  EXPECT_EQ(reader.read_exact(1, {}).error().display(), "stream ended after 0 of 1 bytes");
}

TEST(SendAll, APeerThatHasGoneIsAnErrorNotASignal) {
  Pair pair = socket_pair();
  pair.a.reset();
  auto sent = send_all(pair.b.get(), "x");
  ASSERT_FALSE(sent);
  // By default a write to a closed peer raises SIGPIPE, which would kill the test process instead
  // of returning EPIPE.
  EXPECT_EQ(sent.error().os_code, EPIPE);
}

TEST(UnixSockets, AListenerPathTooLongIsRefused) {
  TempDir temp;
  // Linux allows 108 bytes for a socket's path, and the name alone takes 120.
  EXPECT_EQ(listen_unix_socket(temp / std::string(120, 'x')).error().display(), "File name too long (os error 36)");
}

TEST(LoopbackTcp, BothAddressesOnOnePortAndTheBoundPort) {
  // Port 0 lets the system pick a free one, which bound_port then reads back for the second
  // listener.
  auto ipv4 = listen_loopback_tcp(LoopbackAddress::ipv4, 0, 1);
  ASSERT_TRUE(ipv4) << ipv4.error().display();
  auto port = bound_port(ipv4->get());
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  // The IPv6 listener answers IPv6 only, so it can share the port with the IPv4 one.
  auto ipv6 = listen_loopback_tcp(LoopbackAddress::ipv6, *port, 1);
  if (!ipv6 && ipv6.error().os_code == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(ipv6) << ipv6.error().display();
  EXPECT_EQ(bound_port(ipv6->get()).value(), *port);
}

}  // namespace
}  // namespace kiv
