#include "git_protection/planted_name_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "git_protection/git_metadata_watcher.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/inotify_events.h"
#include "util/warnings.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Warnings named one by one; a sandbox planting in a loop gets a count for the rest.
constexpr std::size_t MAX_NAMED_ENTRIES = 10;
constexpr std::uint32_t WATCHED_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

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

/// `paths` for a warning: ten named, then a count.
std::string named_directories(const std::vector<fs::path>& paths) {
  const std::size_t shown = std::min(paths.size(), MAX_NAMED_ENTRIES);
  std::string named;
  for (std::size_t at = 0; at < shown; ++at) {
    if (at > 0) named += at + 1 == shown && shown == paths.size() ? " and " : ", ";
    named += escaped_path(paths[at]);
  }
  if (paths.size() > shown) named += fmt::format(" and {} more", paths.size() - shown);
  return named;
}

std::string directories_polled_warning(const std::vector<fs::path>& paths, std::string_view reason, bool stopped) {
  return fmt::format("{}kiv cannot watch {} for the sandbox's changes ({}); it looks at {} every {} ms instead{}",
                     WARNING_PREFIX, named_directories(paths), reason, paths.size() == 1 ? "it" : "them",
                     WATCH_POLL_INTERVAL.count(), stopped ? "; kiv stopped the sandbox" : "");
}

}  // namespace

std::string inotify_failure_text(int error_number, bool adding_watch) {
  if (!adding_watch && error_number == EMFILE) return "the limit fs.inotify.max_user_instances is reached";
  if (adding_watch && error_number == ENOSPC) return "the limit fs.inotify.max_user_watches is reached";
  return os_error_text(error_number);
}

InotifyCalls InotifyCalls::real() {
  return {[](int flags) { return inotify_init1(flags); },
          [](int fd, const char* path, std::uint32_t mask) { return inotify_add_watch(fd, path, mask); }};
}

WarningSink stderr_warning_sink() {
  return [](const std::string& line) { (void)write_lines(STDERR_FILENO, line + "\n"); };
}

PlantedNameWatch::PlantedNameWatch(const std::vector<const GitMetadataWatch::Directory*>& directories,
                                   SandboxStopper& stopper, WarningSink warnings, const InotifyCalls& inotify,
                                   const ThreadStart& start_thread)
    : stopper_(stopper), warnings_(std::move(warnings)), inotify_calls_(inotify) {
  for (const GitMetadataWatch::Directory* directory : directories) watched_.push_back({directory, false, true, false});
  auto stop = StopSignal::create();
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_error = errno;
  const int descriptor = inotify.init(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) {
    no_instance_ = inotify_failure_text(errno, false);
    for (Watched& watched : watched_) watched.polled = true;
    polled_ = watched_.size();
    if (!watched_.empty()) warnings_(polling_warning(no_instance_));
  } else {
    inotify_ = UniqueFd(descriptor);
    std::vector<std::size_t> unwatched;
    int refused = 0;
    for (std::size_t position = 0; position < watched_.size(); ++position) {
      if (watch_directory(position)) continue;
      refused = errno;
      unwatched.push_back(position);
    }
    if (!unwatched.empty()) poll_instead(unwatched, inotify_failure_text(refused, true));
  }
  // A name planted before the watch began is looked for once.
  look_at_every_name();
  // Whatever the thread needs while the sandbox runs is taken now, or the run does not start.
  if (!stop) {
    setup_failure_ = Error(fmt::format("it has no descriptor left to end its watch ({})", stop.error().display()));
    return;
  }
  if (!wake_) {
    setup_failure_ = Error(fmt::format("it has no descriptor left to wake its watch ({})", os_error_text(wake_error)));
    return;
  }
  stop_.emplace(std::move(*stop));
  std::lock_guard lock(handoff_mutex_);
  auto thread = start_thread([this] { run(); });
  if (!thread) {
    setup_failure_ =
        Error(fmt::format("it could not start the thread that watches them ({})", thread.error().display()));
    return;
  }
  thread_ = std::move(*thread);
  running_ = true;
}

PlantedNameWatch::~PlantedNameWatch() { stop(); }

Result<void> PlantedNameWatch::begin_run() {
  std::lock_guard lock(handoff_mutex_);
  if (setup_failure_) return std::unexpected(*setup_failure_);
  sandbox_may_run_ = true;
  return {};
}

bool PlantedNameWatch::watch_directory(std::size_t position) {
  // The held descriptor, not the path: the watch is on the directory that was checked.
  const std::string held = fmt::format("/proc/self/fd/{}", watched_[position].directory->fd.get());
  const int watch_descriptor = inotify_calls_.add_watch(inotify_.get(), held.c_str(), WATCHED_EVENTS);
  if (watch_descriptor < 0) return false;
  watches_.emplace_back(watch_descriptor, position);
  return true;
}

void PlantedNameWatch::poll_instead(const std::vector<std::size_t>& positions, const std::string& reason) {
  std::vector<fs::path> paths;
  for (std::size_t position : positions) {
    Watched& watched = watched_[position];
    if (watched.polled) continue;
    watched.polled = true;
    ++polled_;
    paths.push_back(watched.directory->path);
  }
  if (paths.empty()) return;
  bool running = false;
  {
    std::lock_guard lock(handoff_mutex_);
    running = sandbox_may_run_;
  }
  // A poll leaves a planted name live for up to its interval, where inotify leaves it for
  // moments: a sandbox that denies the watch its watches does not go on.
  if (running) stopper_.stop_soon();
  warnings_(directories_polled_warning(paths, reason, running));
  // What appeared while nothing watched is looked at now.
  for (std::size_t position : positions) {
    if (watched_[position].looked_at) look_at(watched_[position]);
  }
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
  // Said taken whatever happens: whoever handed one over waits for that.
  try {
    for (const Handoff& handoff : taken) take_handoff(handoff);
  } catch (...) {
    mark_taken(count);
    throw;
  }
  mark_taken(count);
}

void PlantedNameWatch::mark_taken(std::uint64_t count) {
  {
    std::lock_guard lock(handoff_mutex_);
    taken_ = std::max(taken_, count);
  }
  handoff_taken_.notify_all();
}

void PlantedNameWatch::take_handoff(const Handoff& handoff) {
  std::vector<std::size_t> unwatched;
  int refused = 0;
  for (auto [directory, any_name] : {std::pair{handoff.directory, false}, std::pair{handoff.hooks, true}}) {
    if (directory == nullptr) continue;
    auto known = std::find_if(watched_.begin(), watched_.end(),
                              [&](const Watched& watched) { return watched.directory == directory; });
    if (handoff.done) {
      if (known == watched_.end()) continue;
      known->looked_at = true;
      // Polled from now on, and looked at once at once: the name may be back already.
      if (known->polled) look_at(*known);
      continue;
    }
    if (known != watched_.end()) continue;
    // Looked at by a poll only once set aside: what is there until then is the repository's
    // own, about to be moved.
    watched_.push_back({directory, any_name, false, false, any_name ? nullptr : handoff.hooks});
    const std::size_t position = watched_.size() - 1;
    if (inotify_ && watch_directory(position)) continue;
    refused = errno;
    unwatched.push_back(position);
  }
  if (!unwatched.empty()) poll_instead(unwatched, inotify_ ? inotify_failure_text(refused, true) : no_instance_);
}

void PlantedNameWatch::run() {
  Clock::time_point next_poll = Clock::now() + WATCH_POLL_INTERVAL;
  for (bool ending = false; !ending;) {
    try {
      ending = run_once(next_poll);
    } catch (const std::exception& error) {
      failed(error.what());
    }
  }
  // What arrived before the stop is handled.
  try {
    take_handoffs();
    look_at_polled();
    read_events();
  } catch (const std::exception& error) {
    failed(error.what());
  }
  std::lock_guard lock(handoff_mutex_);
  running_ = false;
  handoff_taken_.notify_all();
}

bool PlantedNameWatch::run_once(Clock::time_point& next_poll) {
  int timeout = -1;
  if (polled_ > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_poll - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, WATCH_POLL_INTERVAL.count()));
  }
  pollfd waits[3] = {{inotify_ ? inotify_.get() : -1, POLLIN, 0}, {stop_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  if (poll(waits, 3, timeout) < 0) {
    if (errno == EINTR) return false;
    // Nothing to wait on: every name is looked at on the clock instead, and the sandbox goes.
    failed(fmt::format("it cannot wait for its events: {}", os_error_text(errno)));
    std::this_thread::sleep_for(WATCH_POLL_INTERVAL);
    take_handoffs();
    look_at_every_name();
    read_events();
    return stop_->triggered();
  }
  if ((waits[2].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    (void)!read(wake_.get(), &count, sizeof count);
    take_handoffs();
  }
  if ((waits[0].revents & POLLIN) != 0) read_events();
  if (polled_ > 0 && Clock::now() >= next_poll) {
    look_at_polled();
    next_poll = Clock::now() + WATCH_POLL_INTERVAL;
  }
  return waits[1].revents != 0;
}

void PlantedNameWatch::failed(const std::string& what) {
  {
    std::lock_guard lock(handoff_mutex_);
    if (!sandbox_may_run_) {
      // The run has not begun: it does not.
      if (!setup_failure_) setup_failure_ = Error(fmt::format("its watch failed ({})", what));
      return;
    }
    if (said_failure_) return;
    said_failure_ = true;
  }
  stopper_.stop_soon();
  try {
    warnings_(fmt::format("{}kiv's watch of the git directories of the workspace failed ({}); kiv stopped the sandbox",
                          WARNING_PREFIX, what));
  } catch (const std::exception&) {
    // Short of memory even for that: the stop is what matters.
  }
}

void PlantedNameWatch::stop() {
  // Once only: the directories handed over by `watch_set_aside` may be gone after it.
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    stop_->trigger();
    thread_.join();
  } else {
    look_at_polled();
    read_events();
  }
  flush_count();
}

void PlantedNameWatch::flush_count() {
  if (unwarned_ == 0) return;
  warnings_(fmt::format("{}the sandbox created {} more such entries; kiv moved them aside", WARNING_PREFIX, unwarned_));
  unwarned_ = 0;
}

bool PlantedNameWatch::redirects(const Watched& watched, const std::string& name) const {
  if (watched.any_name) return runs_as_hook(name);
  const std::vector<std::string>& absent = watched.directory->absent;
  if (std::find(absent.begin(), absent.end(), name) != absent.end()) return true;
  if (watched.own_hooks == nullptr || name != "hooks") return false;
  // The hooks directory watched was renamed away and another put in its place.
  struct stat there {};
  struct stat held {};
  if (fstatat(watched.directory->fd.get(), "hooks", &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return fstat(watched.own_hooks->fd.get(), &held) != 0 || there.st_dev != held.st_dev || there.st_ino != held.st_ino;
}

void PlantedNameWatch::look_at(const Watched& watched) {
  const GitMetadataWatch::Directory& directory = *watched.directory;
  if (watched.any_name) {
    auto names = list_directory(directory.fd.get());
    if (!names) return;
    for (const std::string& name : *names) {
      if (runs_as_hook(name)) handle(directory, name);
    }
    return;
  }
  for (const std::string& absent : directory.absent) {
    struct stat status {};
    if (fstatat(directory.fd.get(), absent.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) handle(directory, absent);
  }
  if (watched.own_hooks != nullptr && redirects(watched, "hooks")) handle(directory, "hooks");
}

void PlantedNameWatch::look_at_every_name() {
  for (const Watched& watched : watched_) {
    if (watched.looked_at) look_at(watched);
  }
}

void PlantedNameWatch::look_at_polled() {
  for (const Watched& watched : watched_) {
    if (watched.looked_at && watched.polled) look_at(watched);
  }
}

void PlantedNameWatch::read_events() {
  if (!inotify_) return;
  std::vector<int> dropped;
  read_inotify_events(inotify_.get(), [&](const InotifyEvent& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost: every name that must not appear is looked at.
      look_at_every_name();
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      dropped.push_back(event.watch);
      return;
    }
    if (event.name.empty()) return;
    const std::string created(event.name);
    for (const auto& [descriptor, position] : watches_) {
      if (descriptor != event.watch) continue;
      const Watched& watched = watched_[position];
      if (redirects(watched, created)) handle(*watched.directory, created);
    }
  });
  for (int watch_descriptor : dropped) watch_dropped(watch_descriptor);
}

void PlantedNameWatch::watch_dropped(int watch_descriptor) {
  // This watch removes none itself: the kernel dropped it, as it does for a directory removed.
  std::vector<std::size_t> lost;
  std::erase_if(watches_, [&](const std::pair<int, std::size_t>& watch) {
    if (watch.first != watch_descriptor) return false;
    struct stat status {};
    // Nothing can be made in a directory removed: only one still there is looked at.
    if (fstat(watched_[watch.second].directory->fd.get(), &status) != 0 || status.st_nlink > 0) {
      lost.push_back(watch.second);
    }
    return true;
  });
  if (!lost.empty()) poll_instead(lost, "the system stopped watching it");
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
