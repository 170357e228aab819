#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "bridges/bridge_log.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// One accept thread serving a listening socket: every accepted connection is handed to
/// `serve` on a new detached thread, which owns it. Dropping the loop wakes the thread through
/// a pipe of its own (never through the socket's path, which the sandbox may have replaced),
/// joins it and so closes the listener; connections already handed out keep running.
class AcceptLoop {
 public:
  AcceptLoop() = default;

  /// Starts the thread over `listener`. An accept that fails is written to `log` as
  /// `source`'s "accept error" with the reason and the loop goes on; so does a connection
  /// whose thread cannot be started. `serve` must not throw.
  /// At most `max_sessions` connections are served at once: the sandbox decides how many it
  /// opens, and each one holds a thread and a descriptor here. A connection beyond that is
  /// closed unserved; the first of a run of such is reported as the accept error "too many
  /// open connections (<max_sessions>)".
  static Result<AcceptLoop> start(UniqueFd listener, std::function<void(UniqueFd)> serve,
                                  std::shared_ptr<BridgeLog> log, BridgeSource source,
                                  std::size_t max_sessions = DEFAULT_MAX_SESSIONS);

  /// How many connections a bridge serves at once unless told otherwise.
  static constexpr std::size_t DEFAULT_MAX_SESSIONS = 64;

  /// Whether a thread is running (false for a default-built or moved-from loop).
  bool running() const { return thread_.joinable(); }

 private:
  // Released in reverse order of declaration: the pipe's write end is closed first, which
  // wakes the thread, and then the thread is joined.
  std::jthread thread_;
  UniqueFd wake_;
};

}  // namespace kiv
