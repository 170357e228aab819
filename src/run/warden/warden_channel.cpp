/*
 * Carries messages of any length over a socket that keeps packet boundaries. Each packet starts
 * with the message's kind and a byte that is 1 while more packets follow; receive joins their
 * texts until that byte is 0. Both directions call the socket without blocking and wait in poll
 * only when it is not ready, which is how a time limit is kept. Packets bear no message number, so
 * two threads must not send on one end at once: their packets would mix.
 */
#include "run/warden/warden_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

/// A packet's head: the message's kind, and whether more packets follow.
constexpr std::size_t HEAD_BYTES = 2;
/// The most descriptors one packet carries (the kernel's own bound is 253).
constexpr std::size_t PACKET_DESCRIPTORS = 250;

using Clock = std::chrono::steady_clock;

/// Waits until `fd` is ready for `events`, at most until `deadline` when given.
Result<void> wait_ready(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return os_failure(ETIMEDOUT);
      // The cap keeps the value within an int; a longer wait goes round the loop again with the
      // time left computed afresh.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, timeout);
    // A hang-up or an error also counts as ready: the caller's next send or receive then reports
    // it.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return os_failure(errno);
  }
}

}  // namespace

Result<std::pair<WardenChannel, WardenChannel>> WardenChannel::pair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return os_failure(errno);
  return std::pair{WardenChannel(UniqueFd(ends[0])), WardenChannel(UniqueFd(ends[1]))};
}

Result<void> WardenChannel::send(char kind, std::string_view text, std::span<const int> descriptors,
                                 std::optional<std::chrono::milliseconds> wait) const {
  if (descriptors.size() > PACKET_DESCRIPTORS) return os_failure(EMSGSIZE);
  // One deadline for all packets of the message, unlike receive, which starts a new one for each
  // packet.
  const std::optional<Clock::time_point> deadline =
      wait ? std::optional<Clock::time_point>(Clock::now() + *wait) : std::nullopt;
  bool first = true;
  // Runs at least once, so a message without text still goes out as a packet holding just the
  // head.
  do {
    // A text of 100,000 bytes goes as 61,440 bytes marked 1, then 38,560 marked 0.
    const std::size_t length = std::min(text.size(), PACKET_TEXT);
    const char head[HEAD_BYTES] = {kind, static_cast<char>(length < text.size() ? 1 : 0)};
    iovec parts[2] = {{const_cast<char*>(head), HEAD_BYTES}, {const_cast<char*>(text.data()), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PACKET_DESCRIPTORS)];
    if (first && !descriptors.empty()) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
      // A packet is queued whole or not at all, so a retry repeats nothing. MSG_NOSIGNAL turns a
      // closed peer into EPIPE instead of a SIGPIPE that could end the process.
      if (sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_failure(errno);
      if (auto ready = wait_ready(socket_.get(), POLLOUT, deadline); !ready) return ready;
    }
    first = false;
    text.remove_prefix(length);
  } while (!text.empty());
  return {};
}

Result<std::optional<WardenRecord>> WardenChannel::receive(std::size_t max_text, std::size_t max_descriptors,
                                                           std::optional<std::chrono::milliseconds> wait) const {
  WardenRecord record;
  std::string packet(HEAD_BYTES + PACKET_TEXT, '\0');
  bool first = true;
  for (;;) {
    const std::optional<Clock::time_point> deadline =
        wait ? std::optional<Clock::time_point>(Clock::now() + *wait) : std::nullopt;
    iovec part{packet.data(), packet.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PACKET_DESCRIPTORS)];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    for (;;) {
      // Descriptors arrive close-on-exec already, leaving no moment in which a program started by
      // another thread could inherit them.
      got = recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_failure(errno);
      if (auto ready = wait_ready(socket_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
    }
    // Descriptors first: whatever else is wrong with the packet, they are closed, not leaked.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The length counts the header too: without it, 12 bytes of 4-byte descriptors are three.
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t at = 0; at < count; ++at) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + at * sizeof(int), sizeof fd);
        record.descriptors.emplace_back(fd);
      }
    }
    // Every packet sent has a head, so zero bytes can only mean that the other end closed. Between
    // messages that is a normal end.
    if (got == 0) {
      if (first) return std::optional<WardenRecord>();
      return os_failure(EPIPE);  // ended in the middle of a message
    }
    // The descriptors are counted over the whole message, not per packet. Returning drops the
    // record, which closes those already taken.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || got < static_cast<ssize_t>(HEAD_BYTES) ||
        record.descriptors.size() > max_descriptors) {
      return os_failure(EMSGSIZE);
    }
    if (first) {
      record.kind = packet[0];
    } else if (packet[0] != record.kind) {
      return os_failure(EMSGSIZE);
    }
    const std::size_t length = static_cast<std::size_t>(got) - HEAD_BYTES;
    // Checked before appending, so the text never grows past the limit. With a limit of 0, a
    // message of descriptors alone still passes.
    if (record.text.size() + length > max_text) return os_failure(EMSGSIZE);
    record.text.append(packet.data() + HEAD_BYTES, length);
    first = false;
    if (packet[1] == 0) return std::optional<WardenRecord>(std::move(record));
  }
}

}  // namespace kiv
