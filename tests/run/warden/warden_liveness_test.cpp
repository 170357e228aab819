/*
 * Checks how the loss of a warden is worded, when pings are due or overdue, and how the answering
 * end behaves. PingSchedule is told the time by its caller, so its tests step through made-up
 * moments without waiting. The responder test uses a real socket pair: pings are answered without
 * the test driving the other side.
 */
#include "run/warden/warden_liveness.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "util/unique_fd.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WardenLoss, SaysWhatBecameOfTheWardenAndWhyTheContainerDidNotStart) {
  struct Case {
    WardenLoss::Kind kind;
    const char* what;
  };
  const Case cases[] = {
      {WardenLoss::Kind::ended, "ended"},
      {WardenLoss::Kind::stopped, "was stopped"},
      {WardenLoss::Kind::traced, "was being traced"},
      {WardenLoss::Kind::silent, "did not answer within 3 s"},
  };
  for (const Case& c : cases) {
    const WardenLoss loss{c.kind, 4242};
    EXPECT_EQ(loss.what(), c.what);
    EXPECT_EQ(loss.not_started(), std::string("kiv did not start the container: its warden (process 4242) ") + c.what);
  }
}

TEST(PingSchedule, APingGoesOutEachPeriodAndOneUnansweredPastTheLimitIsOverdue) {
  const auto start = PingSchedule::Clock::time_point{} + seconds(100);
  PingSchedule pings(seconds(1), seconds(3), start);
  EXPECT_FALSE(pings.due(start + milliseconds(999)));
  EXPECT_TRUE(pings.due(start + seconds(1)));
  // Sent at 1 s with a limit of 3 s, the ping becomes overdue at exactly 4 s and not yet at 3.999
  // s.
  pings.sent(1, start + seconds(1));
  // One at a time.
  EXPECT_FALSE(pings.due(start + seconds(2)));
  EXPECT_FALSE(pings.overdue(start + milliseconds(3999)));
  EXPECT_TRUE(pings.overdue(start + seconds(4)));
  // The next period runs from the answer, not from the sending: 1.5 s + 1 s makes the next ping
  // due at 2.5 s.
  pings.answered(1, start + milliseconds(1500));
  EXPECT_FALSE(pings.overdue(start + seconds(10)));
  EXPECT_FALSE(pings.due(start + milliseconds(2499)));
  EXPECT_TRUE(pings.due(start + milliseconds(2500)));
}

TEST(PingSchedule, AnAnswerToALaterPingAnswersTheOneOutstanding) {
  const auto start = PingSchedule::Clock::time_point{} + seconds(100);
  PingSchedule pings(seconds(1), seconds(3), start);
  pings.sent(4, start + seconds(1));
  // Ping 5 was sent by another asker; its answer comes after the answer to 4 would have.
  pings.answered(5, start + seconds(2));
  EXPECT_FALSE(pings.overdue(start + seconds(60)));
  // An older answer arriving late changes nothing: the period runs from the answer to 5.
  pings.answered(3, start + seconds(3));
  // Counted from the answer at 2 s, a ping is due from 3 s on; had the late answer at 3 s counted,
  // 3.5 s would be too early.
  EXPECT_TRUE(pings.due(start + milliseconds(3500)));
}

TEST(PingResponder, AnswersEachPingUntilDroppedThenItsEndCloses) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd asker(ends[0]);
  std::optional<PingResponder> responder;
  responder.emplace(UniqueFd(ends[1]));
  auto answer = [&]() -> std::optional<std::uint64_t> {
    pollfd ready{asker.get(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 120'000), 1);
    bool closed = false;
    auto number = read_ping_answers(asker.get(), closed);
    EXPECT_FALSE(closed);
    return number;
  };
  ASSERT_TRUE(send_ping(asker.get(), 7));
  EXPECT_EQ(answer(), 7u);
  ASSERT_TRUE(send_ping(asker.get(), 8));
  EXPECT_EQ(answer(), 8u);
  // Destroying the responder closes the end it owns. That wakes the poll below just as an answer
  // would, but the read then gives no number and sets closed.
  responder.reset();
  pollfd ended{asker.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 120'000), 1);
  bool closed = false;
  EXPECT_EQ(read_ping_answers(asker.get(), closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(send_ping(asker.get(), 9));
}

}  // namespace
}  // namespace kiv
