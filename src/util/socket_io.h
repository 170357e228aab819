#pragma once

// Stream sockets as the host bridges use them: Unix sockets in per-run directories and
// loopback TCP listeners, every descriptor close-on-exec, every send without SIGPIPE, every
// read bounded by the caller.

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

/// A Unix stream socket bound at `path` and listening. The socket file keeps the mode the
/// umask gives. Fails with the operating system's text (a path too long for a socket address
/// fails with ENAMETOOLONG).
Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path);

/// A Unix stream connection to `path`.
Result<UniqueFd> connect_unix_socket(const std::filesystem::path& path);

/// Which loopback address a TCP listener binds.
enum class LoopbackAddress { ipv4, ipv6 };

/// A TCP listener on 127.0.0.1 or [::1] at `port` with SO_REUSEADDR and the given backlog;
/// the IPv6 one answers IPv6 only.
Result<UniqueFd> listen_loopback_tcp(LoopbackAddress address, std::uint16_t port, int backlog);

/// The port a bound socket listens on.
Result<std::uint16_t> bound_port(int fd);

/// Accepts one connection on `listener` (close-on-exec), retrying when interrupted.
Result<UniqueFd> accept_connection(int listener);

/// Sends all of `bytes`, retrying short sends and interruptions; a peer that has gone away
/// is an error (EPIPE), never a signal.
Result<void> send_all(int fd, std::string_view bytes);

/// Sets how long one receive on `fd` may wait before it fails with EAGAIN; nothing clears the
/// limit.
Result<void> set_receive_timeout(int fd, std::optional<std::chrono::milliseconds> timeout);

/// Receives up to `size` bytes into `buffer`, retrying when interrupted; 0 means the end of
/// the stream. A receive time-out fails with EAGAIN ("Resource temporarily unavailable").
Result<std::size_t> receive_some(int fd, char* buffer, std::size_t size);

/// Reads lines and exact byte counts from a stream through one buffer, so that bytes that
/// arrive after a line are kept for the next read. Never reads more than the caller allows.
/// Does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_size = 8192);

  /// The next line with its "\n", or the rest of the stream when it ends without one; nothing
  /// when the stream ended before any byte. Fails with "line exceeds N bytes" once more than
  /// `max_bytes` arrived without a line feed, and with the receive error.
  Result<std::optional<std::string>> read_line(std::size_t max_bytes);

  /// Exactly `count` bytes; the stream ending first fails with "stream ended after K of N
  /// bytes".
  Result<std::string> read_exact(std::size_t count);

 private:
  Result<bool> fill();

  int fd_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kiv
