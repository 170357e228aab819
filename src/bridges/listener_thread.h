#pragma once

// The one thread that waits on the listening sockets of every bridge of this process: a run
// starts several bridges, and a thread each would cost a stack, a malloc arena and a start
// and join apiece for sockets that are idle almost all the time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

class ListenerThread;

/// The listener thread's name, as /proc shows it.
inline constexpr const char* LISTENER_THREAD_NAME = "kiv-listeners";

/// What a listener does when its socket is readable, on the listener thread: it must not block
/// (accept without waiting and hand the connection on) and must not throw. It returns how long
/// the socket rests before it is watched again, zero for not at all: a failure that repeats at
/// once (a full descriptor table) must neither spin the thread nor hold up the other listeners.
using ListenerHandler = std::function<std::chrono::milliseconds()>;

/// One socket watched by the listener thread, as long as the value lives. Dropping it stops the
/// watch: once the drop returns, the handler is not running and never runs again; the socket
/// itself belongs to the caller, who closes it afterwards. The thread starts with the first
/// watch of the process and is joined when the last one is dropped.
class ListenerWatch {
 public:
  ListenerWatch() = default;
  ListenerWatch(ListenerWatch&& other) noexcept;
  ListenerWatch& operator=(ListenerWatch&& other) noexcept;
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;
  ~ListenerWatch();

  /// Watches `fd` for incoming connections until the watch is dropped. Fails when the thread
  /// (or its wake-up descriptor) cannot be started.
  static Result<ListenerWatch> start(int fd, ListenerHandler on_ready);

  /// Whether a socket is watched (false for a default-built or moved-from watch).
  bool active() const { return thread_ != nullptr; }

 private:
  void stop();

  std::shared_ptr<ListenerThread> thread_;
  std::uint64_t id_ = 0;
};

/// Copies (close-on-exec) of the unix-domain listening sockets the listener thread watches now,
/// for a process that is to keep them from refusing connections once this one has died.
std::vector<UniqueFd> copies_of_watched_listeners();

/// The connection waiting at `listener`, or nothing when none is (it went away between the
/// poll and the accept); never waits. The connection is close-on-exec and blocking.
Result<std::optional<UniqueFd>> accept_pending_connection(int listener);

}  // namespace kiv
