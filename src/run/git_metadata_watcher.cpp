/*
 * Turns inotify events on the held git directories into removals and a stopped sandbox. The
 * constructor registers the watches and starts one thread, which waits in `run`, picks the
 * forbidden names out of the event stream in `read_events` and acts on each in `handle`. The watch
 * list is complete before the thread starts and unchanged afterwards, and the stopped flag is used
 * by that thread alone, so neither needs a lock.
 */
#include "run/git_metadata_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

// Enough for many events at once; an event is a small header and a name of at most NAME_MAX.
constexpr std::size_t EVENT_BUFFER_BYTES = 64 * 1024;

}  // namespace

GitMetadataWatcher::GitMetadataWatcher(std::shared_ptr<const GitMetadataWatch> watch, StopSandbox stop_sandbox)
    : watch_(std::move(watch)), stop_sandbox_(std::move(stop_sandbox)) {
  if (!watch_) return;
  std::vector<const GitMetadataWatch::Directory*> watched;
  for (const GitMetadataWatch::Directory& directory : watch_->directories) {
    // A directory without an open descriptor, or with no name that must stay absent, gives the
    // watcher nothing to do. If none qualifies, no thread is started.
    if (directory.fd && !directory.absent.empty()) watched.push_back(&directory);
  }
  if (watched.empty()) return;
  auto unwatched = [](const GitMetadataWatch::Directory& directory, int error_number) {
    warn(fmt::format("kiv cannot watch {} while the sandbox runs ({}); it looks there again after the run",
                     escaped_path(directory.path), os_error_text(error_number)));
  };
  // Non-blocking, because `read_events` reads until the queue is empty and would otherwise hang
  // there, deaf to the stop signal.
  inotify_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  auto stop = StopSignal::create();
  if (!inotify_ || !stop) {
    const int error_number = !inotify_ ? errno : stop.error().os_code;
    for (const GitMetadataWatch::Directory* directory : watched) unwatched(*directory, error_number);
    inotify_.reset();
    return;
  }
  stop_.emplace(std::move(*stop));
  for (const GitMetadataWatch::Directory* directory : watched) {
    // The held descriptor, not the path: the watch is on the directory that was checked.
    const std::string held = fmt::format("/proc/self/fd/{}", directory->fd.get());
    // The two events cover both ways a name can appear: made in place or renamed into the
    // directory.
    const int descriptor = inotify_add_watch(inotify_.get(), held.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (descriptor < 0) {
      unwatched(*directory, errno);
      continue;
    }
    // inotify gives the same descriptor for the same directory, so two entries may share one; the
    // list of pairs keeps both, and the lookup goes through all of it.
    watches_.emplace_back(descriptor, directory);
  }
  if (watches_.empty()) return;
  thread_ = std::thread([this] { run(); });
}

GitMetadataWatcher::~GitMetadataWatcher() { stop(); }

void GitMetadataWatcher::stop() {
  // Not joinable means the thread never started or was already joined. This is also what makes the
  // destructor's call harmless after an explicit `stop`, and `stop_` is set whenever a thread
  // exists.
  if (!thread_.joinable()) return;
  stop_->trigger();
  thread_.join();
}

void GitMetadataWatcher::run() {
  pollfd waits[2] = {{inotify_.get(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((waits[0].revents & POLLIN) != 0) read_events();
    if (waits[1].revents != 0) {
      // Drains once more, since events may have arrived between the read above and the stop
      // signal.
      read_events();
      return;
    }
  }
}

void GitMetadataWatcher::read_events() {
  alignas(inotify_event) char buffer[EVENT_BUFFER_BYTES];
  for (;;) {
    const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // Events vary in length: a 16-byte header, then `len` bytes of padded name. For "commondir"
    // the name field takes 16 bytes, so the next event starts 32 bytes on.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // Must come before the length test: an overflow event carries no name and would be dropped
      // there.
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: every name that must not appear is looked at.
        for (const auto& [descriptor, directory] : watches_) {
          for (const std::string& absent : directory->absent) handle(*directory, absent);
        }
        continue;
      }
      if (event.len == 0) continue;
      // The name is padded with null bytes up to `len`, which must not become part of the string
      // compared.
      const std::string created(name, strnlen(name, event.len));
      for (const auto& [descriptor, directory] : watches_) {
        if (descriptor != event.wd) continue;
        if (std::find(directory->absent.begin(), directory->absent.end(), created) != directory->absent.end()) {
          handle(*directory, created);
        }
      }
    }
  }
}

void GitMetadataWatcher::handle(const GitMetadataWatch::Directory& directory, const std::string& name) {
  // A false result ends quietly, which lets the overflow pass try every absent name. An error does
  // not return: the sandbox is still stopped, and the warning carries the error.
  auto removed = GitMetadataWatch::remove_planted(directory, name);
  if (removed && !*removed) return;
  // A stop that failed is tried again with the next planted file; one that worked is not.
  std::optional<Error> not_stopped;
  if (!sandbox_stopped_) {
    if (auto stopped = stop_sandbox_(); stopped) {
      sandbox_stopped_ = true;
    } else {
      not_stopped = stopped.error();
    }
  }
  // Comes after the attempt to stop, so that the warning can say whether the sandbox was stopped.
  warn(planted_redirect_warning(directory.path / name, removed ? nullptr : &removed.error(), sandbox_stopped_));
  if (not_stopped) warn(fmt::format("kiv could not stop the sandbox: {}", not_stopped->display()));
}

}  // namespace kiv
