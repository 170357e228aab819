#include "bridges/webview_relay/relay_answer_buffer.h"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

/// What `read_line` made of one stream: the line, "<none>" or "<error: ...>".
std::string read_from(RelayAnswerBuffer& buffer, const std::string& stream, std::size_t max_line) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reading(pair[0]);
  UniqueFd writing(pair[1]);
  std::thread writer([&] {
    (void)send_all(writing.get(), stream);
    writing.reset();
  });
  IoWait wait;
  wait.idle_timeout = std::chrono::seconds(30);
  auto line = buffer.read_line(reading.get(), max_line, wait);
  reading.reset();  // a writer with more to send than was read stops at once
  writer.join();
  if (!line) return "<error: " + line.error().message + ">";
  if (!*line) return "<none>";
  return std::string((*line)->data(), (*line)->size());
}

TEST(RelayAnswerBuffer, OneBufferReadsLineAfterLine) {
  // Pages beyond the first are handed back after every line: each line still comes out whole.
  auto buffer = RelayAnswerBuffer::reserve(1024 * 1024 + 1, 4096);
  ASSERT_TRUE(buffer) << buffer.error().message;
  struct Case {
    std::string name;
    std::string stream;
    std::size_t max_line;
    std::string expected;
  };
  const std::string large(700'000, 'L');
  const std::vector<Case> cases = {
      {"a large line", large + "\n", 1024 * 1024, large},
      {"a short line after it", "ab\n", 1024 * 1024, "ab"},
      {"what follows the line is dropped", "first\nsecond\n", 1024 * 1024, "first"},
      {"an empty line", "\n", 1024 * 1024, ""},
      {"the stream's end ends a line", large + "x", 1024 * 1024, large + "x"},
      {"nothing at all", "", 1024 * 1024, "<none>"},
      {"a line of exactly the longest length", std::string(1000, 'm') + "\n", 1000, std::string(1000, 'm')},
      {"a line one byte too long", std::string(1001, 'm') + "\n", 1000, "<error: line longer than 1000 bytes>"},
      {"a limit beyond the buffer is the buffer's", std::string(1024 * 1024 + 1, 'b') + "\n", 8 * 1024 * 1024,
       "<error: line longer than 1048576 bytes>"},
      {"a short line after a refusal", "cd\n", 1024 * 1024, "cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_from(*buffer, c.stream, c.max_line), c.expected);
  }
}

TEST(RelayAnswerBuffer, APoolLendsItsIdleBuffersAgain) {
  RelayAnswerBuffers pool(4096, 1);
  RelayAnswerBuffer* kept = nullptr;
  {
    auto lease = pool.lease();
    ASSERT_TRUE(lease);
    kept = &**lease;
  }
  auto again = pool.lease();
  ASSERT_TRUE(again);
  EXPECT_EQ(&**again, kept);
  // A second request at the same time gets a buffer of its own.
  auto other = pool.lease();
  ASSERT_TRUE(other);
  EXPECT_NE(&**other, kept);
  EXPECT_EQ((*other)->capacity(), 4096u);
}

}  // namespace
}  // namespace kiv
