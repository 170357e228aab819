#pragma once

// Stream sockets for the host services: connects that cannot be redirected by whoever can
// write the socket's directory, listeners, and reads and writes bounded in size and time that
// a service's stop interrupts. Every descriptor is close-on-exec, every send uses
// MSG_NOSIGNAL.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// A one-way switch shared by a service and its threads: once triggered, every wait that
/// watches it ends at once with "Operation canceled". Triggering cannot fail and is
/// idempotent; the signal stays triggered.
class StopSignal {
 public:
  /// A new, untriggered signal; fails only when the system has no descriptors left.
  static Result<StopSignal> create();

  void trigger() const;
  bool triggered() const;
  /// Readable once triggered; for `poll`.
  int fd() const { return fd_.get(); }

 private:
  explicit StopSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// How long one socket operation may wait and what interrupts it. With nothing set, a wait
/// has no limit.
struct IoWait {
  /// The longest each single wait for data (or for room to send) may take.
  std::optional<std::chrono::milliseconds> idle_timeout;
  /// When the whole operation must be done.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// Ends the wait once triggered.
  const StopSignal* stop = nullptr;
};

/// Waits until `fd` is ready for `events` (POLLIN or POLLOUT; an error or hang-up counts as
/// ready). Fails with ETIMEDOUT ("Connection timed out") when the time runs out and with
/// ECANCELED when the stop signal is triggered.
Result<void> wait_for_socket(int fd, short events, const IoWait& wait);

/// Reads at most `size` bytes once data is there; 0 means the end of the stream.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size, const IoWait& wait);

/// Sends all of `data`, waiting as `wait` allows whenever the socket's buffer is full. A peer
/// that has gone away gives EPIPE, never a signal.
Result<void> send_all(int fd, std::string_view data, const IoWait& wait = {});

/// Reads newline-terminated lines from a socket or pipe through a buffer of its own, in time
/// linear in the bytes read however long a line is.
class LineReader {
 public:
  /// Lines longer than `max_line` bytes (without their "\n") are refused.
  LineReader(int fd, std::size_t max_line);

  /// The next line without its "\n". The stream's end ends a last line without "\n"; at the
  /// end with nothing read the result is nothing. Fails with the read's error, or with "line
  /// longer than {max_line} bytes" once that many bytes came without a "\n" (what was read
  /// stays unread and the reader is of no further use).
  Result<std::optional<std::string>> read_line(const IoWait& wait);

  /// Exactly `count` bytes, what is buffered first; the stream ending before gives "stream
  /// ended after K of N bytes".
  Result<std::string> read_exact(std::size_t count, const IoWait& wait);

  /// Changes the longest line the next reads accept (a protocol's lines may differ in size).
  void set_max_line(std::size_t max_line) { max_line_ = max_line; }

  /// Bytes read from the descriptor but not yet returned as a line.
  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    ///< first byte not yet returned
  std::size_t scanned_ = 0;  ///< bytes from `start_` known to hold no "\n"
};

/// Connects to the Unix stream socket at `path`, but only when `path` itself (a final link
/// is not followed) is a socket owned by `owner`. The check and the connect name the same
/// file: the connect goes through the descriptor of the checked file, so replacing the name
/// in between cannot redirect it. A peer whose backlog stays full for `timeout` gives
/// ETIMEDOUT, and `stop` ends that wait with ECANCELED. Failures: the system's error (e.g. "No
/// such file or directory (os error 2)"), "not a socket (a symbolic link)", "not a socket",
/// "socket owned by uid {} instead of {}".
Result<UniqueFd> connect_unix_socket(const std::filesystem::path& path, uid_t owner,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                     const StopSignal* stop = nullptr);

/// The process id of the peer of a connected Unix socket: for a connecting side, the process
/// that made the listening socket listen.
Result<pid_t> socket_peer_pid(int fd);

/// A listening Unix stream socket bound at `path` (the file gets the mode the umask gives).
/// A path too long for a socket address fails with ENAMETOOLONG.
Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path, int backlog = 128);

/// A listening TCP socket on 127.0.0.1 and the port the system gave it.
struct LoopbackListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

/// Binds a TCP listener on 127.0.0.1 with a port of the system's choice, address reuse on.
Result<LoopbackListener> listen_loopback(int backlog);

/// Which loopback address a TCP listener binds.
enum class LoopbackAddress { ipv4, ipv6 };

/// A TCP listener on 127.0.0.1 or [::1] at `port` (0: the system's choice) with address reuse
/// and the given backlog; the IPv6 one answers IPv6 only.
Result<UniqueFd> listen_loopback_tcp(LoopbackAddress address, std::uint16_t port, int backlog);

/// The port a bound socket listens on.
Result<std::uint16_t> bound_port(int fd);

/// Accepts one connection on `listener`, waiting as `wait` allows; the connection is
/// close-on-exec.
Result<UniqueFd> accept_connection(int listener, const IoWait& wait = {});

}  // namespace kiv
