#include "util/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return os_failure(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path) {
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return os_failure(errno);
  if (listen(fd.get(), SOMAXCONN) != 0) return os_failure(errno);
  return fd;
}

Result<UniqueFd> connect_unix_socket(const std::filesystem::path& path) {
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return fd;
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

Result<UniqueFd> accept_connection(int listener) {
  while (true) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<void> set_receive_timeout(int fd, std::optional<std::chrono::milliseconds> timeout) {
  timeval value{};
  if (timeout) {
    auto milliseconds = std::max<long long>(timeout->count(), 1);
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return os_failure(errno);
  return {};
}

Result<std::size_t> receive_some(int fd, char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_failure(errno);
  }
}

LineReader::LineReader(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 1), '\0') {}

Result<bool> LineReader::fill() {
  auto got = receive_some(fd_, buffer_.data(), buffer_.size());
  if (!got) return std::unexpected(got.error());
  begin_ = 0;
  end_ = *got;
  return *got > 0;
}

Result<std::optional<std::string>> LineReader::read_line(std::size_t max_bytes) {
  std::string line;
  while (true) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
    }
    std::string_view available(buffer_.data() + begin_, end_ - begin_);
    std::size_t newline = available.find('\n');
    std::size_t take = newline == std::string_view::npos ? available.size() : newline + 1;
    std::size_t content = newline == std::string_view::npos ? line.size() + take : line.size() + newline;
    if (content > max_bytes) return fail("line exceeds {} bytes", max_bytes);
    line.append(available.substr(0, take));
    begin_ += take;
    if (newline != std::string_view::npos) return std::optional<std::string>(std::move(line));
  }
}

Result<std::string> LineReader::read_exact(std::size_t count) {
  std::string bytes;
  bytes.reserve(std::min<std::size_t>(count, 1 << 20));
  while (bytes.size() < count) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail("stream ended after {} of {} bytes", bytes.size(), count);
    }
    std::size_t take = std::min(end_ - begin_, count - bytes.size());
    bytes.append(buffer_.data() + begin_, take);
    begin_ += take;
  }
  return bytes;
}

}  // namespace kiv
