/*
 * Both ends of the check that the warden still acts. kiv sends a number, PingResponder's thread
 * echoes it, and PingSchedule decides from the times it is given when the next ping is due or an
 * answer overdue. Numbers must rise from 1, since an answer not above the highest seen, which
 * starts at 0, is ignored.
 */
#include "run/warden/warden_liveness.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace kiv {

std::string WardenLoss::what() const {
  switch (kind) {
    case Kind::ended: return "ended";
    case Kind::stopped: return "was stopped";
    case Kind::traced: return "was being traced";
    case Kind::silent: return fmt::format("did not answer within {} s", PING_ANSWER_LIMIT.count());
  }
  return "ended";
}

std::string WardenLoss::not_started() const {
  return fmt::format("kiv did not start the container: its warden (process {}) {}", pid, what());
}

void PingSchedule::sent(std::uint64_t number, Clock::time_point now) {
  // Keeps the older ping: if 5 is sent while 4 is unanswered, the limit still runs from 4.
  if (!outstanding_) outstanding_ = Outstanding{number, now};
}

void PingSchedule::answered(std::uint64_t number, Clock::time_point now) {
  if (number <= answered_) return;
  answered_ = number;
  last_answer_ = now;
  // An answer to 5 also settles 4, but one to 3 leaves 4 outstanding.
  if (outstanding_ && outstanding_->number <= number) outstanding_.reset();
}

bool send_ping(int socket, std::uint64_t number) {
  for (;;) {
    if (send(socket, &number, sizeof number, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof number)) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

std::optional<std::uint64_t> read_ping_answers(int socket, bool& closed) {
  std::optional<std::uint64_t> highest;
  for (;;) {
    std::uint64_t number = 0;
    const ssize_t got = recv(socket, &number, sizeof number, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN only means that the queue is empty. The flag is never cleared here, so the caller
    // sets it to false first.
    if (got == 0 || (got < 0 && errno != EAGAIN)) closed = true;
    if (got <= 0) return highest;
    if (got == static_cast<ssize_t>(sizeof number) && (!highest || number > *highest)) highest = number;
  }
}

PingResponder::PingResponder(UniqueFd socket) : socket_(std::move(socket)) {
  if (!socket_) return;
  try {
    // The thread borrows the bare descriptor; the destructor joins it before socket_ closes, so
    // the number cannot be reused under it.
    thread_ = std::thread([fd = socket_.get()] {
      for (;;) {
        std::uint64_t number = 0;
        const ssize_t got = recv(fd, &number, sizeof number, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        // An answer that cannot be sent is kiv's to notice: it is gone, or it counts the
        // warden as silent.
        (void)send(fd, &number, sizeof number, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  } catch (const std::system_error&) {
  }
}

PingResponder::~PingResponder() {
  // Ends the thread's wait for the next ping; the socket closes once it has ended.
  if (socket_) (void)shutdown(socket_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv
