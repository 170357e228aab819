// The connection to the host-UI service: a Unix stream socket that carries one JSON object
// per line in each direction, and a bounded line reader shared with standard input.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace vistrel_shim {

/// "No such file or directory (os error 2)" for an errno value.
inline std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

/// Writes all of `text` to `fd`. Sockets are written with MSG_NOSIGNAL so that a closed peer
/// comes back as an error instead of a signal.
inline std::expected<void, std::string> write_all(int fd, std::string_view text, bool is_socket) {
  while (!text.empty()) {
    ssize_t written = is_socket ? ::send(fd, text.data(), text.size(), MSG_NOSIGNAL)
                                : ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

/// A page travels inside one line, so the bound is generous; it only stops a peer that never
/// ends its line from exhausting memory.
inline constexpr std::size_t max_line_bytes = 64 * 1024 * 1024;

/// What one `LineReader::read_line` call found.
enum class ReadStatus {
  line,      ///< a line (without its line feed); a last line without one counts too
  end,       ///< end of input, nothing pending
  failed,    ///< the read failed; the reason is in the error text
  too_long,  ///< a line exceeded `max_line_bytes`
};

/// Reads newline-terminated lines from a descriptor it does not own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  ReadStatus read_line(std::string& line, std::string& error) {
    for (;;) {
      std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return ReadStatus::line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > max_line_bytes) return ReadStatus::too_long;
      if (ended_) {
        if (buffer_.empty()) return ReadStatus::end;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return ReadStatus::line;
      }
      char chunk[65536];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        error = os_error_text(errno);
        return ReadStatus::failed;
      }
      if (got == 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

/// The stream socket to the host-UI service. The reading half is used through a
/// `LineReader` on `fd()`, the writing half through `write_line`; each half has one owner
/// thread, so no locking is needed.
class SocketConnection {
 public:
  static std::expected<SocketConnection, std::string> connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
      return std::unexpected("socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("failed to create socket: " + os_error_text(errno));
    SocketConnection connection(fd);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected("failed to connect to " + path + ": " + os_error_text(errno));
    }
    return connection;
  }

  SocketConnection(SocketConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketConnection& operator=(SocketConnection&&) = delete;
  SocketConnection(const SocketConnection&) = delete;
  ~SocketConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  /// Sends `line` followed by a line feed.
  std::expected<void, std::string> write_line(std::string line) {
    line.push_back('\n');
    return write_all(fd_, line, true);
  }

 private:
  explicit SocketConnection(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vistrel_shim
