#include "run/warden/warden.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "process/command_after_death.h"
#include "util/display_text.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

/// How long the warden may take to watch what it was told of: its look at the user's indexes
/// comes first, a few milliseconds for most, longer for a superproject of hundreds.
constexpr std::chrono::seconds READY_WAIT{60};
/// How long the sending of one message may wait while the warden's queue is full.
constexpr std::chrono::seconds SEND_WAIT{10};
/// A warning line, and the look's warnings, are bounded: a broken warden cannot fill memory.
constexpr std::size_t MAX_WARNING_BYTES = 64 * 1024;
constexpr std::size_t MAX_LOOK_BYTES = 16 * 1024 * 1024;
/// Descriptors passed in one message, within the kernel's bound.
constexpr std::size_t DESCRIPTORS_PER_MESSAGE = 200;
/// How long a warden that was told to go, or is done, may take to end before it is killed, and
/// how long a killed one is waited for.
constexpr std::chrono::seconds END_WAIT{10};
/// How often the warden's state is looked at (a stop or a tracer shows there at once), and how
/// often it is asked for an answer: an idle run pays a few reads a second.
constexpr std::chrono::milliseconds CONDITION_PERIOD{250};
constexpr std::chrono::seconds PING_PERIOD{1};

/// A line of the warden's, as every warning is printed: while podman holds the terminal raw,
/// on a line of its own.
void print_line(const std::string& line) { (void)write_lines(STDERR_FILENO, line + "\n"); }

/// How long from now until `then`, for poll: never below zero.
int milliseconds_until(Clock::time_point then) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Result<std::unique_ptr<Warden>> Warden::start(const std::filesystem::path& program,
                                              const std::filesystem::path& files_directory) {
  auto ends = WardenChannel::pair();
  if (!ends) return std::unexpected(ends.error());
  int liveness[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, liveness) != 0) return os_failure(errno);
  UniqueFd kiv_end(liveness[0]);
  const UniqueFd warden_end(liveness[1]);
  std::unique_ptr<Warden> warden(new Warden());
  warden->wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!warden->wake_) return os_failure(errno);
  SpawnRequest request({program.string(), std::string(RUN_WARDEN_ENTRY), files_directory.string()});
  request.stdin_mode = Stdio::file;
  request.stdin_file = ends->second.fd();
  request.placed_fds = {warden_end.get()};
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  request.new_session = true;
  request.close_other_descriptors = true;
  auto child = Child::spawn(request);
  if (!child) return std::unexpected(child.error());
  // Not yet reaped, so its id is its own for as long as this guard holds it.
  warden->process_ = open_pidfd(child->pid());
  if (auto reader = ProcessConditionReader::open(child->pid())) warden->condition_.emplace(std::move(*reader));
  warden->child_.emplace(std::move(*child));
  // Released last when this process dies, so the warden hears of it first.
  warden->channel_ = WardenChannel(raise_descriptor(ends->first.release()));
  warden->liveness_ = std::move(kiv_end);
  return warden;
}

Warden::~Warden() {
  if (!briefed_ || !ended_sent_) {
    (void)channel_.send(warden_message::abandoned, "", {}, std::chrono::seconds(1));
  } else if (!done_sent_) {
    (void)channel_.send(warden_message::done, "", {}, std::chrono::seconds(1));
  }
  if (listener_.joinable()) {
    // Whatever the warden does now, nothing it says is printed any more.
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    listener_.join();
  }
  if (!child_) return;
  // It ends on its own once told; one that does not within the wait is killed, and one that
  // not even that ends (frozen) is left to whoever reaps it after this program.
  if (!pidfd_ended(process_.get(), END_WAIT)) {
    signal_through_pidfd(process_.get(), SIGKILL);
    if (!pidfd_ended(process_.get(), END_WAIT)) child_->release();
  }
  child_.reset();
}

Result<void> Warden::brief(const WardenBrief& brief, const std::vector<int>& descriptors,
                           const std::vector<std::string_view>& census, WardenLost lost) {
  briefed_ = true;
  on_lost_ = std::move(lost);
  if (auto sent = channel_.send(warden_message::brief, format_warden_brief(brief), {}, SEND_WAIT); !sent) {
    return fail("kiv could not tell its warden what to watch: {}", sent.error().display());
  }
  for (std::size_t at = 0; at < descriptors.size(); at += DESCRIPTORS_PER_MESSAGE) {
    const std::size_t count = std::min(DESCRIPTORS_PER_MESSAGE, descriptors.size() - at);
    if (auto sent =
            channel_.send(warden_message::descriptors, "", std::span(descriptors).subspan(at, count), SEND_WAIT);
        !sent) {
      return fail("kiv could not tell its warden what to watch: {}", sent.error().display());
    }
  }
  std::string text;
  for (std::string_view piece : census) text += piece;
  if (brief.workspace) {
    if (auto sent = channel_.send(warden_message::census, text, {}, SEND_WAIT); !sent) {
      return fail("kiv could not tell its warden what to watch: {}", sent.error().display());
    }
  }
  // Warnings of its first look come before it says it watches; its state is looked at
  // meanwhile, so a stopped warden is not waited for.
  const auto deadline = Clock::now() + READY_WAIT;
  for (;;) {
    pollfd waits[2] = {{channel_.fd(), POLLIN, 0}, {process_.get(), POLLIN, 0}};
    const int ready =
        poll(waits, 2, std::min(milliseconds_until(deadline), static_cast<int>(CONDITION_PERIOD.count())));
    if (ready < 0 && errno != EINTR) return fail("kiv's warden did not start watching: {}", os_error_text(errno));
    if (waits[0].revents == 0 && waits[1].revents == 0) {
      if (auto kind = condition_loss(); kind && *kind != WardenLoss::Kind::ended) {
        std::lock_guard lock(mutex_);
        note_loss(*kind);
        return fail("kiv's warden (process {}) {} before it watched the workspace's git directories", pid(),
                    WardenLoss{*kind, pid()}.what());
      }
      if (Clock::now() >= deadline) return fail("kiv's warden did not start watching within {} s", READY_WAIT.count());
      continue;
    }
    auto received = channel_.receive(MAX_WARNING_BYTES, 0, READY_WAIT);
    if (!received) return fail("kiv's warden did not start watching: {}", received.error().display());
    if (!*received) return fail("kiv's warden ended before it watched the workspace's git directories");
    if ((*received)->kind == warden_message::warning && print_warning((*received)->text)) continue;
    if ((*received)->kind == warden_message::refused) {
      return fail("kiv's warden could not watch the workspace's git directories: {}", (*received)->text);
    }
    if ((*received)->kind == warden_message::ready) break;
    return fail("kiv's warden said something it should not have");
  }
  try {
    listener_ = std::thread([this] { listen(); });
  } catch (const std::system_error& error) {
    return fail("kiv could not listen to its warden: {}", error.what());
  }
  return {};
}

std::optional<WardenLoss::Kind> Warden::condition_loss() const {
  if (pidfd_ended(process_.get())) return WardenLoss::Kind::ended;
  if (!condition_) return std::nullopt;
  switch (condition_->read()) {
    case ProcessCondition::running: return std::nullopt;
    case ProcessCondition::stopped: return WardenLoss::Kind::stopped;
    case ProcessCondition::traced: return WardenLoss::Kind::traced;
    case ProcessCondition::ended: return WardenLoss::Kind::ended;
  }
  return std::nullopt;
}

bool Warden::note_loss(WardenLoss::Kind kind) {
  if (loss_ || looked_) return false;
  loss_ = WardenLoss{kind, pid()};
  gone_ = true;
  // A warden that may go on later would act beside kiv, which now does its work.
  signal_through_pidfd(process_.get(), SIGKILL);
  changed_.notify_all();
  return true;
}

Warden::Heard Warden::take_message() {
  // The rest of a message follows its first packet at once; a warden that stops halfway is
  // not waited for without end.
  auto received = channel_.receive(MAX_LOOK_BYTES, 0, PING_ANSWER_LIMIT);
  if (!received) return received.error().os_code == ETIMEDOUT ? Heard::stuck : Heard::broken;
  if (!*received) return Heard::closed;
  if ((*received)->kind == warden_message::warning) {
    return print_warning((*received)->text) ? Heard::message : Heard::broken;
  }
  if ((*received)->kind == warden_message::looked) {
    Warnings look;
    const auto [lines, cut] = nul_ended_fields((*received)->text);
    for (std::string_view line : lines) look.lines.emplace_back(line);
    std::lock_guard lock(mutex_);
    look_ = std::move(look);
    looked_ = true;
    changed_.notify_all();
    return Heard::message;
  }
  // Saying what it should not: it is gone as a warden.
  return Heard::broken;
}

bool Warden::print_warning(std::string_view text) {
  const std::size_t end = text.find('\0');
  unsigned long long number = 0;
  if (end == std::string_view::npos || !parse_unsigned(text.substr(0, end), ~0ULL, number)) return false;
  print_line(std::string(text.substr(end + 1)));
  std::lock_guard lock(mutex_);
  heard_ = std::max<std::uint64_t>(heard_, number);
  return true;
}

void Warden::stop_listening(WardenLoss::Kind kind) {
  std::optional<WardenLoss> loss;
  int podman = -1;
  {
    std::lock_guard lock(mutex_);
    const bool noted = note_loss(kind);
    gone_ = true;
    // Once a loss is noted no start is let through any more: the podman held is the last.
    if (noted && podman_) {
      loss = loss_;
      podman = podman_.get();
    } else {
      loss_dealt_with_ = true;
    }
    changed_.notify_all();
  }
  if (!loss) return;
  std::optional<std::string> ended_podman = on_lost_ ? on_lost_(*loss, podman) : std::nullopt;
  std::lock_guard lock(mutex_);
  podman_ended_by_ = std::move(ended_podman);
  loss_dealt_with_ = true;
  changed_.notify_all();
}

void Warden::listen() {
  PingSchedule pings(PING_PERIOD, PING_ANSWER_LIMIT, Clock::now());
  auto next_look = Clock::now() + CONDITION_PERIOD;
  bool answering = liveness_.valid();
  for (;;) {
    pollfd waits[4] = {{channel_.fd(), POLLIN, 0},
                       {process_.get(), POLLIN, 0},
                       {answering ? liveness_.get() : -1, POLLIN, 0},
                       {wake_.get(), POLLIN, 0}};
    if (poll(waits, 4, milliseconds_until(next_look)) < 0 && errno != EINTR) {
      stop_listening(WardenLoss::Kind::ended);
      return;
    }
    if (waits[3].revents != 0) return;
    if (waits[1].revents != 0) {
      // Ended: what it said before is heard first.
      while (take_message() == Heard::message) {
      }
      stop_listening(WardenLoss::Kind::ended);
      return;
    }
    if (waits[0].revents != 0) {
      switch (take_message()) {
        case Heard::message: break;
        case Heard::stuck: stop_listening(WardenLoss::Kind::silent); return;
        case Heard::closed:
        case Heard::broken: stop_listening(WardenLoss::Kind::ended); return;
      }
    }
    const auto now = Clock::now();
    if (waits[2].revents != 0) {
      bool closed = false;
      if (auto number = read_ping_answers(liveness_.get(), closed)) {
        pings.answered(*number, now);
        std::lock_guard lock(mutex_);
        answered_ = std::max(answered_, *number);
        changed_.notify_all();
      }
      // Its end closes as it ends, which its pidfd tells.
      if (closed) answering = false;
    }
    if (now < next_look) continue;
    next_look = now + CONDITION_PERIOD;
    {
      std::lock_guard lock(mutex_);
      // Its look is done: only its end is waited for.
      if (looked_) continue;
    }
    if (auto kind = condition_loss()) {
      if (*kind == WardenLoss::Kind::ended) {
        while (take_message() == Heard::message) {
        }
      }
      stop_listening(*kind);
      return;
    }
    if (pings.overdue(now)) {
      stop_listening(WardenLoss::Kind::silent);
      return;
    }
    if (pings.due(now)) {
      std::uint64_t number = 0;
      {
        std::lock_guard lock(mutex_);
        number = ++pings_;
      }
      if (send_ping(liveness_.get(), number)) pings.sent(number, now);
    }
  }
}

Result<Child> Warden::start_container(const std::function<Result<Child>()>& spawn) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    if (loss_) return fail("{}", loss_->not_started());
    number = ++pings_;
  }
  // A fresh answer, not the last one: a warden frozen since then is not taken for a watching
  // one. The listening thread reads it.
  if (send_ping(liveness_.get(), number)) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, Clock::now() + PING_ANSWER_LIMIT,
                        [&] { return answered_ >= number || loss_.has_value() || !listener_.joinable(); });
  }
  std::lock_guard lock(mutex_);
  if (!loss_) {
    std::optional<WardenLoss::Kind> kind = condition_loss();
    if (!kind && answered_ < number) kind = WardenLoss::Kind::silent;
    if (kind) note_loss(*kind);
  }
  if (loss_) return fail("{}", loss_->not_started());
  auto child = spawn();
  if (child) podman_ = open_pidfd(child->pid());
  return child;
}

std::optional<std::string> Warden::podman_ended_by_loss() {
  std::unique_lock lock(mutex_);
  if (!loss_) return std::nullopt;
  changed_.wait(lock, [this] { return loss_dealt_with_; });
  return podman_ended_by_;
}

void Warden::container_ended() {
  if (ended_sent_ || !briefed_) return;
  ended_sent_ = true;
  (void)channel_.send(warden_message::ended, "", {}, SEND_WAIT);
}

Warnings Warden::after_run() {
  container_ended();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return looked_ || gone_ || !listener_.joinable(); });
  if (!looked_) return {};
  Warnings look = std::move(look_);
  lock.unlock();
  done_sent_ = true;
  (void)channel_.send(warden_message::done, "", {}, std::chrono::seconds(1));
  return look;
}

bool Warden::lost() const {
  std::lock_guard lock(mutex_);
  return gone_ && !looked_;
}

std::uint64_t Warden::last_heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

}  // namespace kiv
