#pragma once

// The kernel's table of the listening Unix sockets of this network namespace, every
// user's: what each was bound to and, where the kernel says, the file the bind made and the
// user who made the socket. The name alone cannot tell two sockets bound under one relative
// name apart; the file can, and the owner tells another user's socket from one of ours.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// The file a bind made, as `lstat` of it gives its device and inode.
struct UnixSocketFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const UnixSocketFile&) const = default;
};

/// One listening Unix socket.
struct ListeningUnixSocket {
  /// The socket's own inode, as a process's descriptor link names it ("socket:[inode]").
  std::uint64_t inode = 0;
  /// The address as it was given to bind: a relative path stays relative to wherever the
  /// binding process then was. An abstract address starts with NUL.
  std::string name;
  /// The file the bind made, when the kernel's socket diagnostics said; nothing for an
  /// abstract address, and for every socket where only /proc/net/unix could be read.
  std::optional<UnixSocketFile> file;
  /// The user who made the socket, when the kernel's socket diagnostics said; nothing for
  /// every socket where only /proc/net/unix could be read.
  std::optional<uid_t> owner;
  bool operator==(const ListeningUnixSocket&) const = default;
};

/// Every listening Unix socket of this network namespace, from the kernel's socket
/// diagnostics (netlink), or from /proc/net/unix (without `file` and `owner`) where those
/// cannot be asked. Empty when neither can be read.
std::vector<ListeningUnixSocket> listening_unix_sockets();

/// The listening sockets in the text of /proc/net/unix ("Num RefCount Protocol Flags Type St
/// Inode Path" lines, the path as bound after one space); lines that do not parse are skipped.
std::vector<ListeningUnixSocket> parse_proc_net_unix(std::string_view table);

}  // namespace kiv
