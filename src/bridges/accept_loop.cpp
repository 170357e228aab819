#include "bridges/accept_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "util/socket_io.h"

namespace kiv {

namespace {

/// Where the loop reports.
struct AcceptLog {
  std::shared_ptr<BridgeLog> log;
  BridgeSource source;

  void accept_error(std::string_view reason) const { log->write(source, "accept error", reason); }
};

/// Whether the owner asked the loop to end: its write end was closed (or written to).
bool stop_requested(int wake) {
  pollfd probe{wake, POLLIN, 0};
  return poll(&probe, 1, 0) > 0;
}

/// The connections being served; shared with the detached threads, which may outlive the loop.
struct SessionCount {
  std::atomic<std::size_t> open{0};
  bool reported_full = false;  ///< touched by the accept thread only
};

/// Gives the session slot back when the connection's thread ends.
class SessionSlot {
 public:
  explicit SessionSlot(std::shared_ptr<SessionCount> count) : count_(std::move(count)) {}
  SessionSlot(SessionSlot&& other) noexcept = default;
  SessionSlot& operator=(SessionSlot&&) = delete;
  ~SessionSlot() {
    if (count_) count_->open.fetch_sub(1);
  }

 private:
  std::shared_ptr<SessionCount> count_;
};

void hand_off(UniqueFd connection, const std::function<void(UniqueFd)>& serve, const AcceptLog& log,
              const std::shared_ptr<SessionCount>& sessions, std::size_t max_sessions) {
  if (sessions->open.load() >= max_sessions) {
    // Reported once per run of refusals, so a flood does not flood the terminal too.
    if (!sessions->reported_full) {
      log.accept_error(fmt::format("too many open connections ({})", max_sessions));
      sessions->reported_full = true;
    }
    return;
  }
  sessions->reported_full = false;
  sessions->open.fetch_add(1);
  SessionSlot slot(sessions);
  try {
    std::thread([serve, connection = std::move(connection), slot = std::move(slot)]() mutable {
      try {
        serve(std::move(connection));
      } catch (...) {
        // `serve` promises not to throw; a thread must never end the program if it does.
      }
    }).detach();
  } catch (const std::exception& error) {
    log.accept_error(fmt::format("failed to start connection thread: {}", error.what()));
  }
}

void run_accept_loop(UniqueFd listener, UniqueFd wake, const std::function<void(UniqueFd)>& serve, const AcceptLog& log,
                     std::size_t max_sessions) {
  auto sessions = std::make_shared<SessionCount>();
  while (true) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log.accept_error(os_error_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    auto connection = accept_connection(listener.get());
    // A connection that raced with the stop is closed unserved.
    if (stop_requested(wake.get())) return;
    if (!connection) {
      log.accept_error(connection.error().display());
      // Errors such as a full descriptor table repeat at once; a pause keeps them from
      // flooding the terminal while the condition lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    hand_off(std::move(*connection), serve, log, sessions, max_sessions);
  }
}

}  // namespace

Result<AcceptLoop> AcceptLoop::start(UniqueFd listener, std::function<void(UniqueFd)> serve,
                                     std::shared_ptr<BridgeLog> log, BridgeSource source, std::size_t max_sessions) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return os_failure("failed to create a wake-up pipe", errno);
  UniqueFd wake_read(ends[0]);
  AcceptLoop loop;
  loop.wake_.reset(ends[1]);
  try {
    loop.thread_ =
        std::jthread([listener = std::move(listener), wake_read = std::move(wake_read), serve = std::move(serve),
                      log = AcceptLog{std::move(log), source}, max_sessions]() mutable {
          try {
            run_accept_loop(std::move(listener), std::move(wake_read), serve, log, max_sessions);
          } catch (...) {
            // Nothing in the loop throws but allocation; the thread still must not end the program.
          }
        });
  } catch (const std::exception& error) {
    return fail("failed to start the accept thread: {}", error.what());
  }
  return loop;
}

}  // namespace kiv
