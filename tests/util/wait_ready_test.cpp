/*
 * Tests a polling wait and the socket check used as one of its probes. A probe returns an empty
 * optional to be asked again, and a value to end the wait with that value; the wait itself returns
 * empty once its time is up. The child test combines both, so that whichever comes first, exit or
 * socket, settles the outcome.
 */
#include "util/wait_ready.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::TempDir;

TEST(WaitUntilReady, ReturnsTheFirstFinalOutcome) {
  int calls = 0;
  auto outcome =
      wait_until_ready<int>(std::chrono::seconds(5), std::chrono::milliseconds(1),
                            [&]() -> std::optional<int> { return ++calls == 3 ? std::optional(42) : std::nullopt; });
  // The first two calls return empty and the third returns 42; an exact count of 3 shows that no
  // probe follows a final outcome.
  EXPECT_EQ(outcome, 42);
  EXPECT_EQ(calls, 3);
}

TEST(WaitUntilReady, TimesOutAndNeverProbesWithZeroTimeout) {
  int calls = 0;
  auto never =
      wait_until_ready<int>(std::chrono::milliseconds(0), std::chrono::milliseconds(1), [&]() -> std::optional<int> {
        ++calls;
        // This probe would succeed at once, so an empty result can only mean that it was not
        // called.
        return 1;
      });
  EXPECT_EQ(never, std::nullopt);
  EXPECT_EQ(calls, 0);
  auto late =
      wait_until_ready<int>(std::chrono::milliseconds(30), std::chrono::milliseconds(5), [&]() -> std::optional<int> {
        ++calls;
        return std::nullopt;
      });
  EXPECT_EQ(late, std::nullopt);
  // The counter is still 0 from the first wait. The exact number of probes depends on scheduling,
  // so only a lower bound is checked.
  EXPECT_GT(calls, 0);
}

TEST(WaitUntilReady, SeesAChildExitBeforeItsSocketAppears) {
  auto child = Child::spawn(SpawnRequest({"sh", "-c", "exit 4"}));
  ASSERT_TRUE(child.has_value());
  TempDir temp;
  // Nothing binds this path, so only the child's exit can end the wait early.
  std::filesystem::path socket_path = temp / "never.sock";
  // The deadline is far away; a child that exits must end the wait at once.
  auto outcome = wait_until_ready<std::string>(std::chrono::seconds(60), std::chrono::milliseconds(10),
                                               [&]() -> std::optional<std::string> {
                                                 auto status = child->try_wait();
                                                 // Two layers are checked: the call must have given a
                                                 // result, and that result must hold an exit status,
                                                 // which is absent while the child runs.
                                                 if (status && *status) return (*status)->display();
                                                 if (unix_socket_accepts(socket_path)) return "ready";
                                                 return std::nullopt;
                                               });
  EXPECT_EQ(outcome, "exit status: 4");
}

TEST(UnixSocketAccepts, OnlyForAListeningSocket) {
  TempDir temp;
  std::filesystem::path socket_path = temp / "s.sock";
  EXPECT_FALSE(unix_socket_accepts(socket_path));
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  // Nothing here calls accept; listening is enough for the check to succeed.
  EXPECT_TRUE(unix_socket_accepts(socket_path));
}

}  // namespace
}  // namespace kiv
