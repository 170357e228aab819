#include "util/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds `poll` may wait: the shorter of the idle time-out and what is left before
/// the deadline; -1 without either. Never negative when a limit is set.
int poll_timeout(const IoWait& wait) {
  std::optional<long long> limit;
  if (wait.idle_timeout) limit = wait.idle_timeout->count();
  if (wait.deadline) {
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(*wait.deadline - Clock::now()).count();
    // Round up so that a deadline a fraction of a millisecond away is still waited for.
    left = std::max<long long>(left + 1, 0);
    limit = limit ? std::min(*limit, left) : left;
  }
  if (!limit) return -1;
  return static_cast<int>(std::clamp<long long>(*limit, 0, 24LL * 3600 * 1000));
}

bool deadline_passed(const IoWait& wait) { return wait.deadline && Clock::now() >= *wait.deadline; }

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return os_failure(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

Result<StopSignal> StopSignal::create() {
  UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return os_failure(errno);
  return StopSignal(std::move(fd));
}

void StopSignal::trigger() const {
  // The counter is never read back, so the descriptor stays readable for every poller.
  std::uint64_t one = 1;
  while (write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::triggered() const {
  pollfd entry{fd_.get(), POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

Result<void> wait_for_socket(int fd, short events, const IoWait& wait) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wait.stop ? wait.stop->fd() : -1, POLLIN, 0}};
    if (wait.stop && wait.stop->triggered()) return os_failure(ECANCELED);
    int ready = poll(entries, wait.stop ? 2 : 1, poll_timeout(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (wait.stop && entries[1].revents != 0) return os_failure(ECANCELED);
    if (entries[0].revents != 0) return {};
    if (ready == 0 && (wait.idle_timeout || deadline_passed(wait))) return os_failure(ETIMEDOUT);
  }
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size, const IoWait& wait) {
  for (;;) {
    if (auto ready = wait_for_socket(fd, POLLIN, wait); !ready) return std::unexpected(ready.error());
    ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    // Not a socket (a pipe in tests and for children): plain read.
    if (errno == ENOTSOCK) {
      got = read(fd, buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return os_failure(errno);
  }
}

Result<void> send_all(int fd, std::string_view data, const IoWait& wait) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_failure(errno);
    if (auto ready = wait_for_socket(fd, POLLOUT, wait); !ready) return ready;
  }
  return {};
}

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

Result<std::optional<std::string>> LineReader::read_line(const IoWait& wait) {
  constexpr std::size_t min_read = 64 * 1024;
  for (;;) {
    std::string_view pending = std::string_view(buffer_).substr(start_);
    if (std::size_t newline = pending.find('\n', scanned_); newline != std::string_view::npos) {
      if (newline > max_line_) break;
      std::string line;
      if (start_ == 0) {
        // The usual case, one long line at the buffer's start: hand the buffer itself over
        // and keep only what follows the line.
        std::string rest = buffer_.substr(newline + 1);
        buffer_.resize(newline);
        line = std::move(buffer_);
        buffer_ = std::move(rest);
      } else {
        line.assign(pending.substr(0, newline));
        start_ += newline + 1;
        // Drop what was returned once it is most of the buffer, so the buffer stays bounded
        // without moving bytes on every line.
        if (start_ == buffer_.size() || start_ > buffer_.size() / 2) {
          buffer_.erase(0, start_);
          start_ = 0;
        }
      }
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = pending.size();
    if (scanned_ > max_line_) break;
    // Read into the string's spare room, growing it geometrically and without filling it
    // first: a long line costs reads and copies proportional to its length.
    std::size_t used = buffer_.size();
    std::size_t room = std::max(min_read, buffer_.capacity() - used);
    room = std::min(room, max_line_ + 1 - scanned_);
    Result<std::size_t> got = 0;
    buffer_.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      got = read_some(fd_, data + used, room, wait);
      return used + (got ? *got : 0);
    });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (scanned_ == 0) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
  }
  return fail("line longer than {} bytes", max_line_);
}

Result<UniqueFd> connect_unix_socket(const std::filesystem::path& path, uid_t owner, std::chrono::milliseconds timeout,
                                     const StopSignal* stop) {
  // O_PATH opens the name itself (a link is opened as a link, not followed), so the status
  // checked below is that of the file the connect reaches through /proc/self/fd.
  UniqueFd file(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return os_failure(errno);
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return os_failure(errno);
  if (S_ISLNK(status.st_mode)) return fail("not a socket (a symbolic link)");
  if (!S_ISSOCK(status.st_mode)) return fail("not a socket");
  if (status.st_uid != owner) return fail("socket owned by uid {} instead of {}", status.st_uid, owner);

  auto address = unix_address(fmt::format("/proc/self/fd/{}", file.get()));
  if (!address) return std::unexpected(address.error());
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd) return os_failure(errno);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    if (errno == EINTR) continue;
    // A Unix socket whose backlog is full refuses a non-blocking connect with EAGAIN; a
    // blocking one would wait without limit, which a peer could use to hang its caller.
    if (errno != EAGAIN) return os_failure(errno);
    if (Clock::now() >= deadline) return os_failure(ETIMEDOUT);
    if (stop && stop->triggered()) return os_failure(ECANCELED);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int flags = fcntl(socket_fd.get(), F_GETFL);
  if (flags < 0 || fcntl(socket_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
  return socket_fd;
}

Result<pid_t> socket_peer_pid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return os_failure(errno);
  return credentials.pid;
}

Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path, int backlog) {
  auto address = unix_address(path.native());
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return os_failure(errno);
  if (listen(fd.get(), backlog) != 0) return os_failure(errno);
  return fd;
}

Result<LoopbackListener> listen_loopback(int backlog) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return os_failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_failure(errno);
  if (listen(fd.get(), backlog) != 0) return os_failure(errno);
  socklen_t length = sizeof address;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_failure(errno);
  return LoopbackListener{std::move(fd), ntohs(address.sin_port)};
}

Result<UniqueFd> accept_connection(int listener, const IoWait& wait) {
  for (;;) {
    if (auto ready = wait_for_socket(listener, POLLIN, wait); !ready) return std::unexpected(ready.error());
    // Non-blocking, so a connection that went away between the poll and the accept cannot
    // leave the caller blocked here past a stop.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return UniqueFd(fd);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return os_failure(errno);
  }
}

Result<std::string> LineReader::read_exact(std::size_t count, const IoWait& wait) {
  std::string bytes(buffered().substr(0, count));
  start_ += bytes.size();
  scanned_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  while (bytes.size() < count) {
    std::size_t used = bytes.size();
    std::size_t room = std::min<std::size_t>(count - used, 64 * 1024);
    Result<std::size_t> got = 0;
    bytes.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      got = read_some(fd_, data + used, room, wait);
      return used + (got ? *got : 0);
    });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail("stream ended after {} of {} bytes", bytes.size(), count);
  }
  return bytes;
}

Result<UniqueFd> listen_loopback_tcp(LoopbackAddress which, std::uint16_t port, int backlog) {
  const int family = which == LoopbackAddress::ipv4 ? AF_INET : AF_INET6;
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  int one = 1;
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = 0;
  if (which == LoopbackAddress::ipv4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    // Without this the IPv6 socket would also take the IPv4 port the other listener holds.
    (void)setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) return os_failure(errno);
  if (listen(fd.get(), backlog) != 0) return os_failure(errno);
  return fd;
}

Result<std::uint16_t> bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_failure(errno);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return os_failure(EAFNOSUPPORT);
}

}  // namespace kiv
