#include "util/socket_io.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

/// A connected pair; what is written to `writer` is read from `reader`.
struct Pair {
  Pair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    reader.reset(ends[0]);
    writer.reset(ends[1]);
  }
  UniqueFd reader;
  UniqueFd writer;
};

TEST(LineReader, KeepsWhatFollowsALineForTheNextRead) {
  Pair pair;
  ASSERT_TRUE(send_all(pair.writer.get(), "one\ntwo\nrest-and-body"));
  shutdown(pair.writer.get(), SHUT_WR);
  LineReader reader(pair.reader.get(), 4);
  EXPECT_EQ(*reader.read_line(100), std::optional<std::string>("one\n"));
  EXPECT_EQ(*reader.read_line(100), std::optional<std::string>("two\n"));
  EXPECT_EQ(reader.read_exact(5), "rest-");
  EXPECT_EQ(*reader.read_line(100), std::optional<std::string>("and-body"));
  EXPECT_EQ(*reader.read_line(100), std::optional<std::string>());
  EXPECT_EQ(reader.read_exact(1).error().display(), "stream ended after 0 of 1 bytes");
}

TEST(LineReader, RefusesALineLongerThanAllowed) {
  Pair pair;
  ASSERT_TRUE(send_all(pair.writer.get(), "12345\n123456\n"));
  LineReader reader(pair.reader.get());
  EXPECT_EQ(*reader.read_line(5), std::optional<std::string>("12345\n"));
  EXPECT_EQ(reader.read_line(5).error().display(), "line exceeds 5 bytes");
}

TEST(LineReader, AReceiveTimeOutIsAnError) {
  Pair pair;
  ASSERT_TRUE(set_receive_timeout(pair.reader.get(), std::chrono::milliseconds(50)));
  LineReader reader(pair.reader.get());
  auto line = reader.read_line(10);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().os_code, EAGAIN);
}

TEST(SendAll, APeerThatHasGoneIsAnErrorNotASignal) {
  Pair pair;
  pair.reader.reset();
  auto sent = send_all(pair.writer.get(), "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_code, EPIPE);
}

TEST(UnixSockets, ListenConnectAndAPathTooLong) {
  testing::TempDir temp;
  auto listener = listen_unix_socket(temp / "s.sock");
  ASSERT_TRUE(listener);
  auto client = connect_unix_socket(temp / "s.sock");
  ASSERT_TRUE(client);
  auto accepted = accept_connection(listener->get());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(listen_unix_socket(temp / std::string(120, 'x')).error().display(), "File name too long (os error 36)");
  EXPECT_EQ(connect_unix_socket(temp / "missing.sock").error().os_code, ENOENT);
}

}  // namespace
}  // namespace kiv
