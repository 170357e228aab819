#pragma once

// kiv counts on its warden only while the warden can act: a warden that ended, was stopped
// (SIGSTOP, a debugger), is traced, or no longer answers (a frozen cgroup sends no signal and
// changes no state) watches nothing. kiv looks at the warden's state through its own status
// and asks it, now and then, for an answer that a thread of the warden's own gives: that thread
// takes no lock the watch takes, so nothing the watch does delays it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "util/unique_fd.h"

namespace kiv {

/// Why kiv no longer counts on its warden.
struct WardenLoss {
  enum class Kind {
    ended,    ///< it ended (or its end of the connection closed)
    stopped,  ///< it was stopped by a signal
    traced,   ///< a tracer was attached to it
    silent,   ///< it did not answer within `PING_ANSWER_LIMIT`
  };
  Kind kind = Kind::ended;
  pid_t pid = -1;

  /// What became of the warden, after "kiv's warden (process N) ": "ended", "was stopped",
  /// "was being traced", "did not answer within 3 s".
  std::string what() const;

  /// The run's error when its container is not started for it: "kiv did not start the
  /// container: its warden (process N) was stopped".
  std::string not_started() const;

  bool operator==(const WardenLoss&) const = default;
};

/// How long an answer may take before the warden counts as lost: far beyond what a loaded
/// machine takes to run a thread that does nothing else.
inline constexpr std::chrono::seconds PING_ANSWER_LIMIT{3};

/// When kiv asks its warden for an answer, and when one not given is overdue: a ping once
/// `period` has passed since the last was answered (one at a time), and overdue `limit` after
/// it was sent. Kept apart from the clock and the socket, so its rule is testable.
class PingSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PingSchedule(Clock::duration period, Clock::duration limit, Clock::time_point start)
      : period_(period), limit_(limit), last_answer_(start) {}

  /// Whether a ping is due at `now`.
  bool due(Clock::time_point now) const { return !outstanding_ && now - last_answer_ >= period_; }

  /// Notes the ping `number` sent at `now`; the first not yet answered counts for `overdue`.
  void sent(std::uint64_t number, Clock::time_point now);

  /// Notes an answer to the ping `number` (and so to every one before it) at `now`.
  void answered(std::uint64_t number, Clock::time_point now);

  /// Whether a ping sent is still unanswered `limit` after it was sent.
  bool overdue(Clock::time_point now) const { return outstanding_ && now - outstanding_->sent >= limit_; }

 private:
  struct Outstanding {
    std::uint64_t number = 0;
    Clock::time_point sent;
  };

  Clock::duration period_;
  Clock::duration limit_;
  Clock::time_point last_answer_;
  std::uint64_t answered_ = 0;
  std::optional<Outstanding> outstanding_;
};

/// Sends the ping `number` on kiv's end of the liveness connection, without waiting; false when
/// it could not be sent (the warden's end is closed, or its queue is full).
bool send_ping(int socket, std::uint64_t number);

/// Reads every answer waiting on kiv's end, without waiting: the highest number answered,
/// nothing when none was waiting. `closed` is set once the warden's end is closed.
std::optional<std::uint64_t> read_ping_answers(int socket, bool& closed);

/// The warden's end of the liveness connection: a thread of its own answers each ping at once,
/// until the connection closes or the responder is dropped. It takes no lock at all.
class PingResponder {
 public:
  /// Answers on `socket` (a sequenced-packet socket); without a thread, nothing is answered
  /// and kiv counts the warden as silent.
  explicit PingResponder(UniqueFd socket);
  PingResponder(const PingResponder&) = delete;
  PingResponder& operator=(const PingResponder&) = delete;
  /// Ends the answering thread and waits for it.
  ~PingResponder();

 private:
  UniqueFd socket_;
  std::thread thread_;
};

}  // namespace kiv
