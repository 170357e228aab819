#include "bridges/accept_loop.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kiv {

namespace {

/// Where the loop reports.
struct AcceptLog {
  std::shared_ptr<BridgeLog> log;
  BridgeSource source;

  void accept_error(std::string_view reason) const { log->write(source, "accept error", reason); }
};

constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};

/// The connections being served; shared with the detached threads, which may outlive the loop.
struct SessionCount {
  std::atomic<std::size_t> open{0};
  bool reported_full = false;  ///< touched by the listener thread only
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

/// Takes the connection waiting at `listener`, if any; how long the listener then rests.
std::chrono::milliseconds accept_one(int listener, const std::function<void(UniqueFd)>& serve, const AcceptLog& log,
                                     const std::shared_ptr<SessionCount>& sessions, std::size_t max_sessions) {
  auto connection = accept_pending_connection(listener);
  if (!connection) {
    log.accept_error(connection.error().display());
    // Errors such as a full descriptor table repeat at once; a pause keeps them from
    // flooding the terminal while the condition lasts.
    return ACCEPT_ERROR_PAUSE;
  }
  if (*connection) hand_off(std::move(**connection), serve, log, sessions, max_sessions);
  return std::chrono::milliseconds(0);
}

}  // namespace

Result<AcceptLoop> AcceptLoop::start(UniqueFd listener, std::function<void(UniqueFd)> serve,
                                     std::shared_ptr<BridgeLog> log, BridgeSource source, std::size_t max_sessions) {
  auto handler = [fd = listener.get(), serve = std::move(serve), log = AcceptLog{std::move(log), source},
                  sessions = std::make_shared<SessionCount>(), max_sessions] {
    return accept_one(fd, serve, log, sessions, max_sessions);
  };
  auto watch = ListenerWatch::start(listener.get(), std::move(handler));
  if (!watch) return std::unexpected(watch.error());
  AcceptLoop loop;
  loop.listener_ = std::move(listener);
  loop.watch_ = std::move(*watch);
  return loop;
}

}  // namespace kiv
