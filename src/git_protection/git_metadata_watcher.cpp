#include "git_protection/git_metadata_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/kept_copies.h"
#include "util/warnings.h"

namespace kiv {

namespace {

// Enough for many events at once; an event is a small header and a name of at most NAME_MAX.
constexpr std::size_t EVENT_BUFFER_BYTES = 64 * 1024;
/// Names tried in order before a random one: a sandbox may have taken the first ones, and the
/// watch that moves a planted name must never wait on a long run of them.
constexpr unsigned ORDERED_NAMES = 16;
/// Warnings named one by one; a sandbox planting in a loop gets a count for the rest.
constexpr std::size_t MAX_NAMED_ENTRIES = 10;
// Writes too: an index is also written in place.
constexpr std::uint32_t WATCHED_EVENTS = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR;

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
      "kiv cannot watch the git directories of the workspace for the sandbox's changes ({}); it looks at them every {} "
      "ms instead",
      reason, WATCH_POLL_INTERVAL.count());
}

}  // namespace

Result<std::optional<std::string>> move_planted_aside(int directory_fd, const std::string& name) {
  return move_aside(directory_fd, name, name + ".kiv-quarantined", ORDERED_NAMES);
}

std::string moved_redirect_warning(const std::filesystem::path& path, const std::optional<std::string>& moved_to,
                                   const Error* failure, bool stopped) {
  constexpr std::string_view why = "which would make git take its hooks or configuration from elsewhere";
  const std::string shown = escaped_path(path);
  const std::string_view stop = stopped ? "; kiv stopped the sandbox" : "";
  if (failure != nullptr) {
    return fmt::format("the sandbox created {}, {}; move it away before you use git there ({}){}", shown, why,
                       failure->display(), stop);
  }
  if (!moved_to) return fmt::format("the sandbox created {}, {}; it was gone when kiv looked{}", shown, why, stop);
  return fmt::format("the sandbox created {}, {}; kiv moved it to {}{}", shown, why,
                     escaped_path(path.parent_path() / *moved_to), stop);
}

std::string git_redirect_record(const GitMetadataWatch& watch) {
  std::string record;
  for (const GitMetadataWatch::Directory& directory : watch.directories) {
    struct stat status {};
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
    if (std::sscanf(head.c_str(), "%llu %llu %n", &device, &inode, &consumed) != 2 || path.empty()) {
      warnings.warning("the record of a killed run's git directories does not read; kiv could not look there");
      break;
    }
    UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory || fstat(directory.get(), &status) != 0 || status.st_dev != device || status.st_ino != inode) {
      continue;
    }
    std::string_view names = std::string_view(head).substr(static_cast<std::size_t>(consumed));
    while (!names.empty()) {
      const std::size_t end = std::min(names.find('/'), names.size());
      const std::string name(names.substr(0, end));
      names.remove_prefix(std::min(end + 1, names.size()));
      auto moved = move_planted_aside(directory.get(), name);
      if (moved && !*moved) continue;
      warnings.warning(
          moved_redirect_warning(path / name, moved ? *moved : std::nullopt, moved ? nullptr : &moved.error(), true));
    }
  }
  return warnings;
}

InotifyCalls InotifyCalls::real() {
  return {[](int flags) { return inotify_init1(flags); },
          [](int fd, const char* path, std::uint32_t mask) { return inotify_add_watch(fd, path, mask); }};
}

GitMetadataWatcher::GitMetadataWatcher(std::shared_ptr<const GitMetadataWatch> watch, SandboxStop stop_sandbox,
                                       InotifyCalls inotify, std::optional<WorkTreeIndex> index,
                                       std::set<FileKey> known, FileTime run_started)
    : watch_(std::move(watch)), stop_sandbox_(std::move(stop_sandbox)), inotify_calls_(inotify) {
  if (!watch_) return;
  for (const GitMetadataWatch::Directory& directory : watch_->directories) {
    if (directory.fd && !directory.absent.empty()) watched_.push_back(&directory);
  }
  if (index) {
    GitlinkWatch::Owner owner;
    owner.stop_sandbox = [this] { stop_the_sandbox(); };
    owner.add_watch = [this](int fd) { return add_gitlink_watch(fd); };
    owner.remove_watch = [this](int watch_descriptor) { remove_gitlink_watch(watch_descriptor); };
    owner.watch_set_aside = [this](GitMetadataWatch::Directory& directory, GitMetadataWatch::Directory* hooks) {
      watch_set_aside(directory, hooks);
    };
    owner.warn = [](const std::string& warning) { warn(warning); };
    gitlinks_.emplace(std::move(*index), *watch_, std::move(known), run_started, std::move(owner));
    if (!gitlinks_->active()) {
      gitlinks_.reset();
    } else if (std::find(watched_.begin(), watched_.end(), gitlinks_->root_directory()) == watched_.end()) {
      // Its index is written there.
      watched_.push_back(gitlinks_->root_directory());
    }
  }
  if (watched_.empty() && !gitlinks_) return;
  if (auto stop = StopSignal::create()) stop_.emplace(std::move(*stop));
  start_inotify(inotify);
  // Without a stop signal the thread could not be ended while it waits on inotify.
  if (!stop_ && !polling_) {
    inotify_.reset();
    watches_.clear();
    polling_ = true;
    warn(polling_warning(os_error_text(EMFILE)));
  }
  // The user's own submodules are in the index before the sandbox starts; what the sandbox
  // left at their places before the watch began is looked at now.
  if (gitlinks_) gitlinks_->look(true);
  thread_ = std::thread([this] { run(); });
}

void GitMetadataWatcher::start_inotify(const InotifyCalls& inotify) {
  auto fall_back = [this](int error_number, bool adding_watch) {
    inotify_.reset();
    watches_.clear();
    polling_ = true;
    warn(polling_warning(inotify_failure_text(error_number, adding_watch)));
  };
  const int descriptor = inotify.init(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) return fall_back(errno, false);
  inotify_ = UniqueFd(descriptor);
  for (const GitMetadataWatch::Directory* directory : watched_) {
    if (!watch_directory(*directory)) return fall_back(errno, true);
  }
  // A name planted before the watch began is looked for once.
  look_at_every_name();
}

GitMetadataWatcher::~GitMetadataWatcher() { stop(); }

std::vector<std::filesystem::path> GitMetadataWatcher::set_aside() const {
  if (!gitlinks_) return {};
  return gitlinks_->set_aside_paths();
}

void GitMetadataWatcher::stop() {
  if (thread_.joinable()) {
    if (stop_) stop_->trigger();
    thread_.join();
  }
  if (container_stop_.joinable()) container_stop_.join();
  if (processes_not_stopped_ && container_not_stopped_) {
    warn(fmt::format("kiv could not stop the sandbox: {}", container_not_stopped_->display()));
  }
  processes_not_stopped_.reset();
  container_not_stopped_.reset();
  if (unwarned_ > 0) {
    warn(fmt::format("the sandbox created {} more such entries; kiv moved them aside", unwarned_));
    unwarned_ = 0;
  }
}

int GitMetadataWatcher::poll_timeout() const {
  if (polling_ || (gitlinks_ && gitlinks_->needs_polling())) return static_cast<int>(WATCH_POLL_INTERVAL.count());
  // An index written through a shared mapping tells inotify nothing: its status is looked at.
  if (gitlinks_) return static_cast<int>(WATCH_POLL_INTERVAL.count());
  return -1;
}

void GitMetadataWatcher::look_at_gitlinks_when_due(bool event_said) {
  if (!gitlinks_) return;
  if (std::chrono::steady_clock::now() >= gitlinks_->next_full_read()) {
    gitlinks_->look(true);
  } else if (event_said || polling_ || gitlinks_->needs_polling() || gitlinks_->written_since_looked()) {
    gitlinks_->look(false);
  }
}

void GitMetadataWatcher::run() {
  pollfd waits[2] = {{inotify_ ? inotify_.get() : -1, POLLIN, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, poll_timeout()) < 0) {
      if (errno == EINTR) continue;
      if (!polling_) return;
    }
    if (polling_) look_at_every_name();
    bool gitlinks_concerned = false;
    if ((waits[0].revents & POLLIN) != 0) gitlinks_concerned = read_events();
    look_at_gitlinks_when_due(gitlinks_concerned);
    if (waits[1].revents != 0) {
      if (polling_) look_at_every_name();
      (void)read_events();
      if (gitlinks_) gitlinks_->look(true);
      return;
    }
  }
}

bool GitMetadataWatcher::watch_directory(const GitMetadataWatch::Directory& directory) {
  // The held descriptor, not the path: the watch is on the directory that was checked.
  const std::string held = fmt::format("/proc/self/fd/{}", directory.fd.get());
  const int watch_descriptor = inotify_calls_.add_watch(inotify_.get(), held.c_str(), WATCHED_EVENTS);
  if (watch_descriptor < 0) return false;
  watches_.emplace_back(watch_descriptor, &directory);
  return true;
}

void GitMetadataWatcher::look_at_every_name() {
  // By position: setting a gitlink aside adds to the list.
  for (std::size_t at = 0; at < watched_.size(); ++at) {
    const GitMetadataWatch::Directory* directory = watched_[at];
    if (std::find(any_name_.begin(), any_name_.end(), directory) != any_name_.end()) {
      auto names = list_directory(directory->fd.get());
      if (!names) continue;
      for (const std::string& name : *names) {
        if (runs_as_hook(name)) handle(*directory, name);
      }
      continue;
    }
    for (const std::string& absent : directory->absent) {
      struct stat status {};
      if (fstatat(directory->fd.get(), absent.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) handle(*directory, absent);
    }
  }
}

int GitMetadataWatcher::add_gitlink_watch(int fd) {
  if (!inotify_) return -1;
  const std::string held = fmt::format("/proc/self/fd/{}", fd);
  return inotify_calls_.add_watch(inotify_.get(), held.c_str(), WATCHED_EVENTS);
}

void GitMetadataWatcher::remove_gitlink_watch(int watch_descriptor) {
  // A directory watched for its own names keeps its watch.
  const bool own = std::any_of(watches_.begin(), watches_.end(),
                               [&](const auto& watch) { return watch.first == watch_descriptor; });
  if (inotify_ && !own) inotify_rm_watch(inotify_.get(), watch_descriptor);
}

void GitMetadataWatcher::watch_set_aside(GitMetadataWatch::Directory& directory, GitMetadataWatch::Directory* hooks) {
  if (inotify_) (void)watch_directory(directory);
  watched_.push_back(&directory);
  if (hooks == nullptr) return;
  if (inotify_) (void)watch_directory(*hooks);
  watched_.push_back(hooks);
  any_name_.push_back(hooks);
}

bool GitMetadataWatcher::read_events() {
  bool gitlinks_concerned = false;
  if (!inotify_) return gitlinks_concerned;
  alignas(inotify_event) char buffer[EVENT_BUFFER_BYTES];
  for (;;) {
    const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return gitlinks_concerned;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: every name that must not appear is looked at.
        look_at_every_name();
        gitlinks_concerned = true;
        continue;
      }
      if (event.len == 0) continue;
      const std::string created(name, strnlen(name, event.len));
      if (gitlinks_ && gitlinks_->concerns(event.wd, created)) gitlinks_concerned = true;
      // By position: setting a repository aside adds watches.
      for (std::size_t index = 0; index < watches_.size(); ++index) {
        const auto [descriptor, directory] = watches_[index];
        if (descriptor != event.wd) continue;
        const bool any_name = std::find(any_name_.begin(), any_name_.end(), directory) != any_name_.end();
        if ((any_name && runs_as_hook(created)) ||
            std::find(directory->absent.begin(), directory->absent.end(), created) != directory->absent.end()) {
          handle(*directory, created);
        }
      }
    }
  }
}

void GitMetadataWatcher::stop_the_sandbox() {
  if (!processes_stopped_) {
    if (auto stopped = stop_sandbox_.processes ? stop_sandbox_.processes() : Result<void>(fail("no way to stop it"));
        stopped) {
      processes_stopped_ = true;
      processes_not_stopped_.reset();
    } else {
      processes_not_stopped_ = stopped.error();
    }
  }
  if (!container_stop_.joinable() && stop_sandbox_.container) {
    container_stop_ = std::thread([this] {
      if (auto stopped = stop_sandbox_.container(); !stopped) container_not_stopped_ = stopped.error();
    });
  }
}

void GitMetadataWatcher::handle(const GitMetadataWatch::Directory& directory, const std::string& name) {
  // The sandbox first: a name moved aside while it runs is planted again at once.
  stop_the_sandbox();
  auto moved = move_planted_aside(directory.fd.get(), name);
  // The stop counts as done once the processes were signalled; podman's answer comes later.
  const bool stopped = processes_stopped_;
  if (moved && !*moved) return;
  if (warned_ >= MAX_NAMED_ENTRIES && moved) {
    ++unwarned_;
    return;
  }
  ++warned_;
  warn(moved_redirect_warning(directory.path / name, moved ? *moved : std::nullopt, moved ? nullptr : &moved.error(),
                              stopped));
}

}  // namespace kiv
