#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "bridges/bridge_log.h"
#include "bridges/listener_thread.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// A listening socket served from the process's listener thread: every accepted connection is
/// handed to `serve` on a new detached thread, which owns it. Dropping the loop ends the watch
/// (never through the socket's path, which the sandbox may have replaced) and then closes the
/// listener; connections already handed out keep running.
class AcceptLoop {
 public:
  AcceptLoop() = default;

  /// Starts watching `listener`. An accept that fails is written to `log` as `source`'s
  /// "accept error" with the reason, and the listener rests a moment before it is watched
  /// again; a connection whose thread cannot be started is reported the same way and closed.
  /// `serve` must not throw.
  /// At most `max_sessions` connections are served at once: the sandbox decides how many it
  /// opens, and each one holds a thread and a descriptor here. A connection beyond that is
  /// closed unserved; the first of a run of such is reported as the accept error "too many
  /// open connections (<max_sessions>)".
  static Result<AcceptLoop> start(UniqueFd listener, std::function<void(UniqueFd)> serve,
                                  std::shared_ptr<BridgeLog> log, BridgeSource source,
                                  std::size_t max_sessions = DEFAULT_MAX_SESSIONS);

  /// How many connections a bridge serves at once unless told otherwise.
  static constexpr std::size_t DEFAULT_MAX_SESSIONS = 64;

  /// Whether the listener is watched (false for a default-built or moved-from loop).
  bool running() const { return watch_.active(); }

 private:
  // Released in reverse order of declaration: the watch ends first, so no accept can race
  // with the close of the listener.
  UniqueFd listener_;
  ListenerWatch watch_;
};

}  // namespace kiv
