#include "util/unix_socket_table.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "util/file_io.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

/// The state of a listening socket (TCP_LISTEN, which Unix sockets share).
constexpr unsigned LISTENING_STATE = 10;
/// The flag /proc/net/unix shows for a socket that accepts connections (__SO_ACCEPTCON).
constexpr unsigned long long ACCEPTS_CONNECTIONS = 0x10000;
/// The kernel's table of Unix sockets: about 150 bytes a socket there.
constexpr std::size_t PROC_TABLE_LIMIT = 64 * 1024 * 1024;
/// More sockets than any host listens on; a table past it is cut rather than held whole.
constexpr std::size_t SOCKET_LIMIT = 1024 * 1024;
/// The kernel answers at once; this only keeps a broken answer from holding us.
constexpr timeval DIAGNOSTICS_WAIT{2, 0};

/// Netlink pads every message and attribute to four bytes.
constexpr std::size_t aligned(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

template <typename T>
bool read_at(std::string_view bytes, std::size_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof value) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return true;
}

/// The kernel reports the device of a bound file in its own encoding (major in the bits
/// above 20), not in the one `stat` gives.
dev_t device_from_kernel(std::uint32_t encoded) { return makedev(encoded >> 20, encoded & 0xFFFFF); }

/// One socket of a diagnostics answer: its inode, and its name, file and owner from the
/// attributes that follow the fixed part.
std::optional<ListeningUnixSocket> parse_diagnostics_entry(std::string_view body) {
  unix_diag_msg entry{};
  if (!read_at(body, 0, entry)) return std::nullopt;
  ListeningUnixSocket socket;
  socket.inode = entry.udiag_ino;
  for (std::size_t offset = aligned(sizeof entry); offset < body.size();) {
    rtattr attribute{};
    if (!read_at(body, offset, attribute) || attribute.rta_len < sizeof attribute ||
        attribute.rta_len > body.size() - offset) {
      break;
    }
    const std::string_view payload = body.substr(offset + sizeof attribute, attribute.rta_len - sizeof attribute);
    if (attribute.rta_type == UNIX_DIAG_NAME) {
      // A path comes with its terminating NUL; an abstract name starts with one and is kept whole.
      socket.name = std::string(payload.starts_with('\0') ? payload : payload.substr(0, payload.find('\0')));
    } else if (unix_diag_vfs vfs{}; attribute.rta_type == UNIX_DIAG_VFS && read_at(payload, 0, vfs)) {
      socket.file = UnixSocketFile{device_from_kernel(vfs.udiag_vfs_dev), static_cast<ino_t>(vfs.udiag_vfs_ino)};
    } else if (std::uint32_t owner = 0; attribute.rta_type == UNIX_DIAG_UID && read_at(payload, 0, owner)) {
      socket.owner = static_cast<uid_t>(owner);
    }
    offset += aligned(attribute.rta_len);
  }
  return socket;
}

/// The listening sockets from the kernel's socket diagnostics; nothing when they cannot be
/// asked (a kernel without them) or answer with an error.
std::optional<std::vector<ListeningUnixSocket>> from_socket_diagnostics() {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return std::nullopt;
  (void)setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &DIAGNOSTICS_WAIT, sizeof DIAGNOSTICS_WAIT);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = 1u << LISTENING_STATE;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &query, sizeof query, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }
  std::vector<ListeningUnixSocket> sockets;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    // MSG_TRUNC gives the whole datagram's length, so that a cut one is noticed.
    const ssize_t got = ::recv(netlink.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::size_t>(got) > buffer.size()) return std::nullopt;
    const std::string_view answer(buffer.data(), static_cast<std::size_t>(got));
    for (std::size_t offset = 0; offset < answer.size();) {
      nlmsghdr header{};
      if (!read_at(answer, offset, header) || header.nlmsg_len < sizeof header ||
          header.nlmsg_len > answer.size() - offset) {
        return std::nullopt;
      }
      if (header.nlmsg_type == NLMSG_DONE) return sockets;
      if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && sockets.size() < SOCKET_LIMIT) {
        const std::string_view body = answer.substr(offset + sizeof header, header.nlmsg_len - sizeof header);
        if (auto socket = parse_diagnostics_entry(body)) sockets.push_back(std::move(*socket));
      }
      offset += aligned(header.nlmsg_len);
    }
  }
}

}  // namespace

std::vector<ListeningUnixSocket> parse_proc_net_unix(std::string_view table) {
  std::vector<ListeningUnixSocket> sockets;
  for (std::string_view line : split_lines(table)) {
    // Seven fields, one space, then the path as it was bound (which may hold spaces).
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (fields.size() < 7) {
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      const std::size_t end = std::min(rest.find(' '), rest.size());
      if (end == 0) break;
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (fields.size() < 7 || !rest.starts_with(' ') || sockets.size() >= SOCKET_LIMIT) continue;
    unsigned long long flags = 0;
    unsigned long long inode = 0;
    const std::string_view hex = fields[3];
    if (std::from_chars(hex.data(), hex.data() + hex.size(), flags, 16).ptr != hex.data() + hex.size()) continue;
    if ((flags & ACCEPTS_CONNECTIONS) == 0 || !parse_unsigned(fields[6], UINT64_MAX, inode)) continue;
    sockets.push_back(ListeningUnixSocket{inode, std::string(rest.substr(1)), std::nullopt, std::nullopt});
  }
  return sockets;
}

std::vector<ListeningUnixSocket> listening_unix_sockets() {
  if (auto answered = from_socket_diagnostics()) return std::move(*answered);
  auto table = read_regular_file("/proc/net/unix", PROC_TABLE_LIMIT);
  if (!table) return {};
  return parse_proc_net_unix(*table);
}

}  // namespace kiv
