#include "git_protection/planted_name_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "git_protection/git_metadata_watcher.h"
#include "util/directory_fd.h"
#include "util/inotify_events.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// Warnings named one by one; a sandbox planting in a loop gets a count for the rest.
constexpr std::size_t MAX_NAMED_ENTRIES = 10;
constexpr std::uint32_t WATCHED_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

/// What the user is told when inotify cannot be had: the limit reached, when it is one.
std::string inotify_failure_text(int error_number, bool adding_watch) {
  if (!adding_watch && error_number == EMFILE) return "the limit fs.inotify.max_user_instances is reached";
  if (adding_watch && error_number == ENOSPC) return "the limit fs.inotify.max_user_watches is reached";
  return os_error_text(error_number);
}

/// Whether git may run `name` in a hooks directory: neither a sample nor what kiv moved aside.
bool runs_as_hook(const std::string& name) {
  return !name.ends_with(".sample") && name.find(".kiv-quarantined") == std::string::npos;
}

std::string polling_warning(std::string_view reason) {
  return fmt::format(
      "{}kiv cannot watch the git directories of the workspace for the sandbox's changes ({}); it looks at them every "
      "{} ms instead",
      WARNING_PREFIX, reason, WATCH_POLL_INTERVAL.count());
}

}  // namespace

InotifyCalls InotifyCalls::real() {
  return {[](int flags) { return inotify_init1(flags); },
          [](int fd, const char* path, std::uint32_t mask) { return inotify_add_watch(fd, path, mask); }};
}

WarningSink stderr_warning_sink() {
  return [](const std::string& line) { (void)write_lines(STDERR_FILENO, line + "\n"); };
}

PlantedNameWatch::PlantedNameWatch(const std::vector<const GitMetadataWatch::Directory*>& directories,
                                   SandboxStopper& stopper, WarningSink warnings, const InotifyCalls& inotify)
    : stopper_(stopper), warnings_(std::move(warnings)), inotify_calls_(inotify) {
  for (const GitMetadataWatch::Directory* directory : directories) watched_.push_back({directory, false, true});
  auto stop = StopSignal::create();
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int descriptor = inotify.init(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) {
    fall_back_to_polling(errno, false);
  } else {
    inotify_ = UniqueFd(descriptor);
    for (const Watched& watched : watched_) {
      if (!watch_directory(*watched.directory)) {
        fall_back_to_polling(errno, true);
        break;
      }
    }
  }
  // Without a way to end the thread's wait on inotify, it looks itself.
  if ((!stop || !wake_) && !polling_) fall_back_to_polling(EMFILE, false);
  // A name planted before the watch began is looked for once.
  look_at_every_name();
  if (!stop) return;  // nothing can end a thread: the caller looks at the end (`stop`)
  stop_.emplace(std::move(*stop));
  try {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  } catch (const std::system_error&) {
  }
}

PlantedNameWatch::~PlantedNameWatch() { stop(); }

void PlantedNameWatch::fall_back_to_polling(int error_number, bool adding_watch) {
  inotify_.reset();
  watches_.clear();
  polling_ = true;
  warnings_(polling_warning(inotify_failure_text(error_number, adding_watch)));
}

bool PlantedNameWatch::watch_directory(const GitMetadataWatch::Directory& directory) {
  // The held descriptor, not the path: the watch is on the directory that was checked.
  const std::string held = fmt::format("/proc/self/fd/{}", directory.fd.get());
  const int watch_descriptor = inotify_calls_.add_watch(inotify_.get(), held.c_str(), WATCHED_EVENTS);
  if (watch_descriptor < 0) return false;
  const auto at = std::find_if(watched_.begin(), watched_.end(),
                               [&](const Watched& watched) { return watched.directory == &directory; });
  watches_.emplace_back(watch_descriptor, static_cast<std::size_t>(at - watched_.begin()));
  return true;
}

void PlantedNameWatch::watch_set_aside(const GitMetadataWatch::Directory& directory,
                                       const GitMetadataWatch::Directory* hooks) {
  std::unique_lock lock(handoff_mutex_);
  if (!running_) {
    lock.unlock();
    handoffs_.push_back({&directory, hooks, false});
    take_handoffs();
    return;
  }
  handoffs_.push_back({&directory, hooks, false});
  const std::uint64_t mine = ++handed_;
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  // The watch thread takes it at its next wake, at once: it never waits for anything.
  handoff_taken_.wait(lock, [&] { return taken_ >= mine || !running_; });
}

void PlantedNameWatch::set_aside_done(const GitMetadataWatch::Directory& directory,
                                      const GitMetadataWatch::Directory* hooks) {
  std::unique_lock lock(handoff_mutex_);
  handoffs_.push_back({&directory, hooks, true});
  if (!running_) {
    lock.unlock();
    take_handoffs();
    return;
  }
  ++handed_;
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
}

void PlantedNameWatch::take_handoffs() {
  std::vector<Handoff> taken;
  std::uint64_t count = 0;
  {
    std::lock_guard lock(handoff_mutex_);
    taken.swap(handoffs_);
    count = handed_;
  }
  for (const Handoff& handoff : taken) {
    for (auto [directory, any_name] : {std::pair{handoff.directory, false}, std::pair{handoff.hooks, true}}) {
      if (directory == nullptr) continue;
      auto known = std::find_if(watched_.begin(), watched_.end(),
                                [&](const Watched& watched) { return watched.directory == directory; });
      if (handoff.done) {
        if (known != watched_.end()) known->looked_at = true;
        continue;
      }
      if (known != watched_.end()) continue;
      // Looked at by a polling watch only once set aside: what is there until then is the
      // repository's own, about to be moved.
      watched_.push_back({directory, any_name, false});
      if (inotify_) (void)watch_directory(*directory);
    }
  }
  {
    std::lock_guard lock(handoff_mutex_);
    taken_ = std::max(taken_, count);
  }
  handoff_taken_.notify_all();
}

void PlantedNameWatch::run() {
  for (;;) {
    pollfd waits[3] = {
        {inotify_ ? inotify_.get() : -1, POLLIN, 0}, {stop_->fd(), POLLIN, 0}, {wake_ ? wake_.get() : -1, POLLIN, 0}};
    if (poll(waits, 3, polling_ ? static_cast<int>(WATCH_POLL_INTERVAL.count()) : -1) < 0) {
      if (errno == EINTR) continue;
      if (!polling_) break;
    }
    if ((waits[2].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!read(wake_.get(), &count, sizeof count);
      take_handoffs();
    }
    if (polling_) look_at_every_name();
    if ((waits[0].revents & POLLIN) != 0) read_events();
    if (waits[1].revents != 0) break;
  }
  // What arrived before the stop is handled.
  take_handoffs();
  if (polling_) look_at_every_name();
  read_events();
  std::lock_guard lock(handoff_mutex_);
  running_ = false;
  handoff_taken_.notify_all();
}

void PlantedNameWatch::stop() {
  // Once only: the directories handed over by `watch_set_aside` may be gone after it.
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    stop_->trigger();
    thread_.join();
  } else {
    if (polling_) look_at_every_name();
    read_events();
  }
  flush_count();
}

void PlantedNameWatch::flush_count() {
  if (unwarned_ == 0) return;
  warnings_(fmt::format("{}the sandbox created {} more such entries; kiv moved them aside", WARNING_PREFIX, unwarned_));
  unwarned_ = 0;
}

void PlantedNameWatch::look_at_every_name() {
  for (const Watched& watched : watched_) {
    if (!watched.looked_at) continue;
    const GitMetadataWatch::Directory& directory = *watched.directory;
    if (watched.any_name) {
      auto names = list_directory(directory.fd.get());
      if (!names) continue;
      for (const std::string& name : *names) {
        if (runs_as_hook(name)) handle(directory, name);
      }
      continue;
    }
    for (const std::string& absent : directory.absent) {
      struct stat status {};
      if (fstatat(directory.fd.get(), absent.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) handle(directory, absent);
    }
  }
}

void PlantedNameWatch::read_events() {
  if (!inotify_) return;
  read_inotify_events(inotify_.get(), [this](const InotifyEvent& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost: every name that must not appear is looked at.
      look_at_every_name();
      return;
    }
    if (event.name.empty()) return;
    const std::string created(event.name);
    for (const auto& [descriptor, position] : watches_) {
      if (descriptor != event.watch) continue;
      const Watched& watched = watched_[position];
      const std::vector<std::string>& absent = watched.directory->absent;
      if ((watched.any_name && runs_as_hook(created)) ||
          std::find(absent.begin(), absent.end(), created) != absent.end()) {
        handle(*watched.directory, created);
      }
    }
  });
}

void PlantedNameWatch::handle(const GitMetadataWatch::Directory& directory, const std::string& name) {
  // The sandbox is stopped beside the move, never before it: finding its processes can take a
  // busy machine a second, while the name is live. One planted again meanwhile is moved again.
  stopper_.stop_soon();
  auto moved = move_planted_aside(directory.fd.get(), name);
  // Said as stopped once asked: a stop that fails is said on its own at the end.
  const bool stopped = stopper_.asked();
  if (moved && !*moved) return;
  if (warned_ >= MAX_NAMED_ENTRIES && moved) {
    ++unwarned_;
    return;
  }
  ++warned_;
  warnings_(fmt::format("{}{}", WARNING_PREFIX,
                        moved_redirect_warning(directory.path / name, moved ? *moved : std::nullopt,
                                               moved ? nullptr : &moved.error(), stopped)));
}

}  // namespace kiv
