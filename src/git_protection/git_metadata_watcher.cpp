/*
 * Moves entries planted in protected git directories out of git's way, both after a killed run,
 * from a text record, and during a live run, from two watching threads. The record is written by
 * one function and read back by another, so their field layout must stay in step. In the live
 * watcher, the gitlink thread waits on inotify, a clock and a stop signal, then has `gitlinks_`
 * look at the places concerned. What it sets aside goes to `names_`, and both sides can ask the
 * shared `stopper_` to end the sandbox. Setup therefore ends with the planted-name watch beginning
 * its run, and shutdown ends the gitlinks first, then the names, then the stopper.
 */
#include "git_protection/git_metadata_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/inotify_events.h"
#include "util/kept_copies.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// Names tried in order before a random one: a sandbox may have taken the first ones, and the
/// watch that moves a planted name must never wait on a long run of them.
constexpr unsigned ORDERED_NAMES = 16;

}  // namespace

Result<std::optional<std::string>> move_planted_aside(int directory_fd, const std::string& name) {
  return move_aside(directory_fd, name, name + ".kiv-quarantined", ORDERED_NAMES);
}

std::string moved_redirect_warning(const std::filesystem::path& path, const std::optional<std::string>& moved_to,
                                   const Error* failure, bool stopped) {
  constexpr std::string_view why = "which would make git take its hooks or configuration from elsewhere";
  const std::string shown = escaped_path(path);
  const std::string_view stop = stopped ? "; kiv stopped the sandbox" : "";
  // A failure is tested first because the caller then passes no `moved_to`, which would otherwise
  // read as an entry that was already gone.
  if (failure != nullptr) {
    return fmt::format("the sandbox created {}, {}; move it away before you use git there ({}){}", shown, why,
                       failure->display(), stop);
  }
  if (!moved_to) return fmt::format("the sandbox created {}, {}; it was gone when kiv looked{}", shown, why, stop);
  return fmt::format("the sandbox created {}, {}; kiv moved it to {}{}", shown, why,
                     escaped_path(path.parent_path() / *moved_to), stop);
}

// Each directory becomes two NUL-ended fields: a head with device, inode and names, then the path.
// Device 2049, inode 77 and the absent names "commondir" and "config.worktree" give the head "2049
// 77 commondir/config.worktree".
std::string git_redirect_record(const GitMetadataWatch& watch) {
  std::string record;
  for (const GitMetadataWatch::Directory& directory : watch.directories) {
    struct stat status {};
    // A directory without a descriptor or an identity could not be recognised later, and one
    // without absent names gives nothing to look for, so none of these enters the record.
    if (!directory.fd || directory.absent.empty() || fstat(directory.fd.get(), &status) != 0) continue;
    std::string names;
    for (const std::string& name : directory.absent) names += (names.empty() ? "" : "/") + name;
    // Names hold neither '/' nor NUL, and a path no NUL: NUL ends the fields that may hold spaces.
    record += fmt::format("{} {} {}", status.st_dev, status.st_ino, names);
    record.push_back('\0');
    record += directory.path.native();
    record.push_back('\0');
  }
  return record;
}

Warnings move_recorded_redirects_aside(std::string_view record) {
  Warnings warnings;
  while (!record.empty()) {
    const std::size_t head_end = record.find('\0');
    // When the first NUL is missing, npos is passed on as `path_end`, so the single test below
    // catches both a cut head and a cut path.
    const std::size_t path_end = head_end == std::string_view::npos ? head_end : record.find('\0', head_end + 1);
    if (path_end == std::string_view::npos) {
      warnings.warning("the record of a killed run's git directories does not read; kiv could not look there");
      break;
    }
    const std::string head(record.substr(0, head_end));
    const std::filesystem::path path(std::string(record.substr(head_end + 1, path_end - head_end - 1)));
    record.remove_prefix(path_end + 1);
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int consumed = 0;
    // %n does not count towards sscanf's result, so 2 means both numbers were read. `consumed` is
    // then where the names begin: 8 for "2049 77 commondir". A bad head ends the reading of the
    // whole record, but the warnings gathered so far are still returned.
    if (std::sscanf(head.c_str(), "%llu %llu %n", &device, &inode, &consumed) != 2 || path.empty()) {
      warnings.warning("the record of a killed run's git directories does not read; kiv could not look there");
      break;
    }
    UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // Another directory may stand at the path by now, so device and inode must both match before
    // anything in it is touched. A directory that is gone or replaced is passed over without a
    // warning. The moves below go through this same descriptor, so a later change of the path
    // cannot redirect them.
    if (!directory || fstat(directory.get(), &status) != 0 || status.st_dev != device || status.st_ino != inode) {
      continue;
    }
    std::string_view names = std::string_view(head).substr(static_cast<std::size_t>(consumed));
    while (!names.empty()) {
      // For "commondir/gitdir", `end` is 9 and "gitdir" remains. For that last name find gives
      // npos, so both bounds fall back to the size, 7, and the view becomes empty, which ends the
      // loop.
      const std::size_t end = std::min(names.find('/'), names.size());
      const std::string name(names.substr(0, end));
      names.remove_prefix(std::min(end + 1, names.size()));
      auto moved = move_planted_aside(directory.get(), name);
      // Success without a new name means the entry never appeared or is gone, which needs no
      // warning.
      if (moved && !*moved) continue;
      warnings.warning(
          moved_redirect_warning(path / name, moved ? *moved : std::nullopt, moved ? nullptr : &moved.error(), true));
    }
  }
  return warnings;
}

namespace {

/// A directory on the way to a gitlink place, or one an index is renamed into.
constexpr std::uint32_t DIRECTORY_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
/// A followed index file itself: who opens it, and a write or a writer's end.
constexpr std::uint32_t FILE_EVENTS = IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE;

}  // namespace

// Failures to get a thread or the stop signal are kept in `setup_failure_` rather than thrown, so
// the caller must read it before starting the sandbox. The callbacks given to the gitlink watch
// capture `this`, so the object must stay where it was built.
GitMetadataWatcher::GitMetadataWatcher(std::shared_ptr<const GitMetadataWatch> watch, SandboxStop stop_sandbox,
                                       InotifyCalls inotify, std::optional<WorkTreeIndex> index,
                                       std::set<FileKey> known, FileTime run_started, GitMetadataWatcherOptions options)
    : watch_(std::move(watch)),
      warnings_(options.warnings ? std::move(options.warnings) : stderr_warning_sink()),
      stopper_(std::move(stop_sandbox)),
      inotify_calls_(std::move(inotify)) {
  if (!watch_) return;
  std::vector<const GitMetadataWatch::Directory*> directories;
  for (const GitMetadataWatch::Directory& directory : watch_->directories) {
    if (directory.fd && !directory.absent.empty()) directories.push_back(&directory);
  }
  if (index) {
    GitlinkWatch::Owner owner;
    owner.stop_sandbox = [this] { stopper_.stop(); };
    owner.add_watch = [this](int fd) { return add_gitlink_watch(fd, DIRECTORY_EVENTS); };
    owner.add_file_watch = [this](int fd) { return add_gitlink_watch(fd, FILE_EVENTS); };
    owner.remove_watch = [this](int watch_descriptor) {
      if (gitlink_inotify_) inotify_rm_watch(gitlink_inotify_.get(), watch_descriptor);
    };
    // `names_` is still empty when this callback is made and is dereferenced without a test, so
    // nothing may be set aside before `names_` is built below.
    owner.watch_set_aside = [this, setting_aside = options.setting_aside](const GitMetadataWatch::Directory& directory,
                                                                          const GitMetadataWatch::Directory* hooks) {
      if (setting_aside) setting_aside(directory.path);
      names_->watch_set_aside(directory, hooks);
    };
    owner.set_aside_done = [this](const GitMetadataWatch::Directory& directory,
                                  const GitMetadataWatch::Directory* hooks) {
      names_->set_aside_done(directory, hooks);
    };
    owner.warn = warnings_;
    owner.read_index = std::move(options.read_index);
    owner.journal = options.journal;
    gitlinks_.emplace(std::move(*index), *watch_, std::move(known), run_started, std::move(owner), options.bounds,
                      std::move(options.known_pointers));
    // An inactive watch is dropped, so from here on a filled `gitlinks_` also means that a thread
    // is needed for it.
    if (!gitlinks_->active()) gitlinks_.reset();
  }
  // With nothing to watch no thread is started and `setup_failure_` stays empty, so the sandbox
  // may run.
  if (directories.empty() && !gitlinks_) return;
  const ThreadStart start_thread =
      options.start_thread ? std::move(options.start_thread) : ThreadStart(kiv::start_thread);
  // The result is examined only after the first look at the gitlinks, so that look takes place
  // even when the stopper's threads could not be had.
  auto stopper_ready = stopper_.start(start_thread);
  names_.emplace(directories, stopper_, warnings_, inotify_calls_, start_thread);
  if (gitlinks_) {
    // An instance of its own: the two watches never share a queue of events, nor wait for each
    // other's.
    const int descriptor = inotify_calls_.init(IN_NONBLOCK | IN_CLOEXEC);
    // A refused inotify instance is not a setup failure: `gitlink_inotify_` stays empty and the
    // gitlink thread works by the clock.
    if (descriptor >= 0) {
      gitlink_inotify_ = UniqueFd(descriptor);
    } else {
      warnings_(fmt::format(
          "{}kiv cannot watch the git indexes of the workspace and the places their gitlinks lead git to ({}); it "
          "looks at them every {} ms instead",
          WARNING_PREFIX, inotify_failure_text(errno, false), WATCH_POLL_INTERVAL.count()));
    }
    // The user's own submodules are in the index before the sandbox starts; what the sandbox
    // left at their places before the watch began is looked at now.
    gitlinks_->look_before_run();
  }
  if (!stopper_ready) {
    setup_failure_ = Error(
        fmt::format("it could not start the threads that stop the sandbox ({})", stopper_ready.error().display()));
    return;
  }
  if (gitlinks_) {
    auto stop = StopSignal::create();
    if (!stop) {
      setup_failure_ =
          Error(fmt::format("it has no descriptor left to end its watch of the gitlinks ({})", stop.error().display()));
      return;
    }
    // The signal must be in place before the thread starts, because the thread's first wait
    // already uses its descriptor.
    gitlink_stop_.emplace(std::move(*stop));
    auto thread = start_thread([this] { run_gitlinks(); });
    if (!thread) {
      setup_failure_ =
          Error(fmt::format("it could not start the thread that watches the gitlinks ({})", thread.error().display()));
      return;
    }
    // Holding the thread makes it joinable, which is how `stop` tells whether the last look is the
    // thread's job or its own.
    gitlink_thread_ = std::move(*thread);
  }
  // Last: from here on the sandbox may run.
  if (auto begun = names_->begin_run(); !begun) setup_failure_ = begun.error();
}

// The threads use the members, and destroying a std::thread that is still joinable ends the
// process, so both must be over before the members go.
GitMetadataWatcher::~GitMetadataWatcher() { stop(); }

// Returns the watch descriptor, or -1 with errno giving the reason. An errno of 0 marks the
// missing instance, which the constructor has already warned about.
int GitMetadataWatcher::add_gitlink_watch(int fd, std::uint32_t mask) {
  if (!gitlink_inotify_) {
    // Said once, when the instance was refused.
    errno = 0;
    return -1;
  }
  // inotify takes only paths, and this one leads to the very object held open, even if its real
  // path was renamed or rebuilt. The kernel has to follow this link, so a mask with IN_DONT_FOLLOW
  // would not work here.
  const std::string held = fmt::format("/proc/self/fd/{}", fd);
  return inotify_calls_.add_watch(gitlink_inotify_.get(), held.c_str(), mask);
}

std::vector<std::filesystem::path> GitMetadataWatcher::set_aside() const {
  if (!gitlinks_) return {};
  return gitlinks_->set_aside_paths();
}

std::vector<IndexRepairRecord> GitMetadataWatcher::index_repairs() const {
  if (!gitlinks_) return {};
  return gitlinks_->index_repairs();
}

void GitMetadataWatcher::stop() {
  if (stopped_) return;
  // Set before the work, so the destructor does nothing after an explicit call.
  stopped_ = true;
  // The gitlinks first: what they set aside is handed to the watch of planted names.
  if (gitlink_thread_.joinable()) {
    // The signal wakes the thread from its poll. It reads the events still queued and looks at
    // everything once more before it ends.
    gitlink_stop_->trigger();
    gitlink_thread_.join();
  } else if (gitlinks_) {
    // Without a thread, because setup failed before it started, that last full look is made here
    // on the caller's thread.
    gitlinks_->look(GitlinkWatch::Reading::all);
  }
  if (gitlinks_) gitlinks_->finish();
  if (names_) names_->stop();
  // The stopper is finished last because the final looks above may still ask for the sandbox to be
  // stopped.
  if (auto failure = stopper_.finish()) {
    warnings_(fmt::format("{}kiv could not stop the sandbox: {}", WARNING_PREFIX, failure->display()));
  }
}

// Empties the queue and tells whether a look is needed. Each event is handed on even once
// `concerned` is true, and the flag is never lowered again within a call.
bool GitMetadataWatcher::read_gitlink_events() {
  bool concerned = false;
  if (!gitlink_inotify_) return concerned;
  read_inotify_events(gitlink_inotify_.get(), [&](const InotifyEvent& event) {
    // The kernel has dropped events, so nothing tells which places changed. `lost_events_` makes
    // the next decision a look at everything.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      lost_events_ = true;
      concerned = true;
      return;
    }
    // The kernel sends this once a watch has ended, whether it was removed or its object went
    // away, so its descriptor no longer reports anything.
    if ((event.mask & IN_IGNORED) != 0) {
      if (gitlinks_->watch_dropped(event.watch)) concerned = true;
      return;
    }
    // True for IN_OPEN alone. A write or the end of a writer gives false, and so does a directory
    // event such as IN_CREATE.
    const bool opened_only = (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) == 0 && (event.mask & IN_OPEN) != 0;
    if (gitlinks_->concerns(event.watch, std::string(event.name), opened_only)) concerned = true;
  });
  return concerned;
}

// An exception leaving a thread's function would end the whole process, so each round is caught
// here. `ending` then stays false and the loop goes on to wait for the stop signal.
void GitMetadataWatcher::run_gitlinks() {
  for (bool ending = false; !ending;) {
    try {
      ending = run_gitlinks_once();
    } catch (const std::exception& error) {
      // What the look had not done yet is not done: the sandbox goes. The watch goes on.
      stopper_.stop();
      // A repeated failure asks for the stop again but warns only once. The flag is set before the
      // warning, so a warning that itself throws is not tried again.
      if (gitlink_failed_) continue;
      gitlink_failed_ = true;
      try {
        warnings_(fmt::format("{}kiv's watch of the places gitlinks lead git to failed ({}); kiv stopped the sandbox",
                              WARNING_PREFIX, error.what()));
      } catch (const std::exception&) {
        // Short of memory even for that: the stop is what matters.
      }
    }
  }
}

bool GitMetadataWatcher::run_gitlinks_once() {
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> next = gitlinks_->next_look();
  // -1 waits without a limit, for when no look is planned and only an event or the stop signal
  // matters.
  int timeout = -1;
  if (next) {
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the time
    // came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    // A time already past gives 0, so poll returns at once. A wait over a minute is cut to 60000
    // ms, and the thread then finds nothing due and waits again.
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }
  // poll ignores a negative descriptor, so without inotify only the timeout and the stop signal
  // wake the thread.
  pollfd waits[2] = {{gitlink_inotify_ ? gitlink_inotify_.get() : -1, POLLIN, 0}, {gitlink_stop_->fd(), POLLIN, 0}};
  if (poll(waits, 2, timeout) < 0) {
    // A signal only interrupted the wait; the next round works out the remaining time afresh.
    if (errno == EINTR) return false;
    // Nothing to wait on: everything is looked at on the clock.
    std::this_thread::sleep_for(WATCH_POLL_INTERVAL);
    (void)read_gitlink_events();
    gitlinks_->look(GitlinkWatch::Reading::all);
    // poll reported nothing about the stop signal on this path, so it is asked directly.
    return gitlink_stop_->triggered();
  }
  const bool concerned = (waits[0].revents & POLLIN) != 0 && read_gitlink_events();
  const Clock::time_point now = Clock::now();
  // Tested against zero rather than POLLIN, so an error on the stop descriptor also ends the
  // thread instead of making it spin.
  if (waits[1].revents != 0) {
    (void)read_gitlink_events();
    gitlinks_->look(GitlinkWatch::Reading::all);
    return true;
  }
  // Comes before the ordinary case, since a look limited to what the events named could miss a
  // change whose event was lost.
  if (lost_events_) {
    lost_events_ = false;
    gitlinks_->look(GitlinkWatch::Reading::all);
  } else if (concerned || (next && now >= *next && gitlinks_->look_due(now))) {
    gitlinks_->look(gitlinks_->forced_read_due(now) ? GitlinkWatch::Reading::due : GitlinkWatch::Reading::written);
  }
  return false;
}

}  // namespace kiv
