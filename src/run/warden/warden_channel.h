#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// One message between kiv and its warden: a kind, a text, and descriptors passed along.
struct WardenRecord {
  char kind = 0;
  std::string text;
  std::vector<UniqueFd> descriptors;
};

/// One end of the connection between kiv and its warden: a pair of Unix sequenced-packet
/// sockets, each message in one or more packets (a packet holds at most `PACKET_TEXT` bytes of
/// text; descriptors travel with the first). Nothing here reads without a bound: a message
/// longer than `max_text` fails. The warden's end reads kiv's end closing, and only that, as
/// kiv's death.
class WardenChannel {
 public:
  /// The text a packet carries at most.
  static constexpr std::size_t PACKET_TEXT = 60 * 1024;

  /// A connected pair, both ends close-on-exec.
  static Result<std::pair<WardenChannel, WardenChannel>> pair();

  WardenChannel() = default;
  explicit WardenChannel(UniqueFd socket) : socket_(std::move(socket)) {}

  int fd() const { return socket_.get(); }
  UniqueFd release() { return std::move(socket_); }

  /// Sends a whole message, waiting while the other end's queue is full, at most `wait` in all
  /// when given. Fails with EPIPE once the other end is closed.
  Result<void> send(char kind, std::string_view text, std::span<const int> descriptors = {},
                    std::optional<std::chrono::milliseconds> wait = std::nullopt) const;

  /// The next whole message; nothing once the other end is closed. Waits at most `wait` for
  /// each packet when given (ETIMEDOUT). A message of more than `max_text` bytes, or more than
  /// `max_descriptors` descriptors, fails (EMSGSIZE); so does a packet that does not read.
  Result<std::optional<WardenRecord>> receive(std::size_t max_text, std::size_t max_descriptors = 0,
                                              std::optional<std::chrono::milliseconds> wait = std::nullopt) const;

 private:
  UniqueFd socket_;
};

}  // namespace kiv
