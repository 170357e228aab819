#include "run/warden/warden.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
/// How long a warden that was told to go, or is done, may take to end before it is killed.
constexpr std::chrono::seconds END_WAIT{10};

/// A line of the warden's, as every warning is printed: while podman holds the terminal raw,
/// on a line of its own.
void print_line(const std::string& line) { (void)write_lines(STDERR_FILENO, line + "\n"); }

}  // namespace

Result<std::unique_ptr<Warden>> Warden::start(const std::filesystem::path& program,
                                              const std::filesystem::path& files_directory) {
  auto ends = WardenChannel::pair();
  if (!ends) return std::unexpected(ends.error());
  std::unique_ptr<Warden> warden(new Warden());
  SpawnRequest request({program.string(), std::string(RUN_WARDEN_ENTRY), files_directory.string()});
  request.stdin_mode = Stdio::file;
  request.stdin_file = ends->second.fd();
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  request.new_session = true;
  request.close_other_descriptors = true;
  auto child = Child::spawn(request);
  if (!child) return std::unexpected(child.error());
  warden->child_.emplace(std::move(*child));
  // Released last when this process dies, so the warden hears of it first.
  warden->channel_ = WardenChannel(raise_descriptor(ends->first.release()));
  return warden;
}

Warden::~Warden() {
  if (!briefed_ || !ended_sent_) {
    (void)channel_.send(warden_message::abandoned, "", {}, std::chrono::seconds(1));
  } else if (!done_sent_) {
    (void)channel_.send(warden_message::done, "", {}, std::chrono::seconds(1));
  }
  if (listener_.joinable()) listener_.join();
  if (!child_) return;
  // It ends on its own once told; one that does not within the wait is stopped.
  const UniqueFd ended = open_pidfd(child_->pid());
  if (ended) {
    pollfd wait{ended.get(), POLLIN, 0};
    (void)poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(END_WAIT).count()));
  }
  child_.reset();
}

Result<void> Warden::brief(const WardenBrief& brief, const std::vector<int>& descriptors,
                           const std::vector<std::string_view>& census, std::function<void()> lost) {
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
  // Warnings of its first look come before it says it watches.
  for (;;) {
    auto received = channel_.receive(MAX_WARNING_BYTES, 0, READY_WAIT);
    if (!received) return fail("kiv's warden did not start watching: {}", received.error().display());
    if (!*received) return fail("kiv's warden ended before it watched the workspace's git directories");
    if ((*received)->kind == warden_message::warning) {
      print_line((*received)->text);
      continue;
    }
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

void Warden::listen() {
  for (;;) {
    auto received = channel_.receive(MAX_LOOK_BYTES);
    if (received && *received && (*received)->kind == warden_message::warning) {
      print_line((*received)->text);
      continue;
    }
    if (received && *received && (*received)->kind == warden_message::looked) {
      Warnings look;
      const auto [lines, cut] = nul_ended_fields((*received)->text);
      for (std::string_view line : lines) look.lines.emplace_back(line);
      std::lock_guard lock(mutex_);
      look_ = std::move(look);
      looked_ = true;
      changed_.notify_all();
      continue;
    }
    // Ended, or saying what it should not: either way it is gone as a warden.
    bool lost = false;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      lost = !looked_;
      changed_.notify_all();
    }
    if (lost && on_lost_) on_lost_();
    return;
  }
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

}  // namespace kiv
