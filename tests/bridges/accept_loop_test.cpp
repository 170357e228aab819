#include "bridges/accept_loop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/bridge_test_support.h"
#include "support/test_support.h"
#include "util/socket_io.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(AcceptLoop, ConnectionsBeyondTheBoundAreClosedUnservedAndReportedOnce) {
  test_support::TempDir temp;
  const auto socket = temp / "bridge.sock";
  auto listener = listen_unix_socket(socket);
  ASSERT_TRUE(listener.has_value()) << listener.error().display();
  // Each session answers "served" and then holds its slot until released. The flag is
  // shared: detached session threads may still look at it after the test returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto serve = [release](UniqueFd connection) {
    (void)send_all(connection.get(), "served\n");
    while (!release->load()) std::this_thread::sleep_for(5ms);
  };
  std::string printed = test_support::capture_stderr([&] {
    auto loop = AcceptLoop::start(std::move(*listener), serve, make_bridge_log(), BridgeSource::clipboard, 2);
    ASSERT_TRUE(loop.has_value());
    auto first = test_support::LineClient::connect(socket);
    auto second = test_support::LineClient::connect(socket);
    EXPECT_EQ(first.line(), "served");
    EXPECT_EQ(second.line(), "served");
    for (int refused = 0; refused < 3; ++refused) {
      auto extra = test_support::LineClient::connect(socket);
      EXPECT_EQ(extra.line(), "<eof>");
    }
    *release = true;
    // Slots come back as the sessions end; a later connection is served again.
    std::string answer;
    for (int attempt = 0; attempt < 200 && answer != "served"; ++attempt) {
      auto later = test_support::LineClient::connect(socket);
      answer = later.line();
      if (answer != "served") std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, "served");
  });
  EXPECT_EQ(printed, "[kiv clipboard] accept error: too many open connections (2)\n");
}

}  // namespace
}  // namespace kiv
