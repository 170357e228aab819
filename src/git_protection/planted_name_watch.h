#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git_protection/git_metadata_mounts.h"
#include "git_protection/sandbox_stopper.h"
#include "util/error.h"
#include "util/socket_io.h"
#include "util/thread_start.h"
#include "util/unique_fd.h"

namespace kiv {

/// How often a watch looks itself at the names of a directory it cannot hear about from
/// inotify: well within the 20 ms a planted name may stay unseen.
inline constexpr std::chrono::milliseconds WATCH_POLL_INTERVAL{10};

/// Why inotify refused an instance (`adding_watch` false) or a watch (`error_number` its
/// errno), for the user: the limit reached, when it is one.
std::string inotify_failure_text(int error_number, bool adding_watch);

/// The inotify calls the watch makes, replaceable in tests to run out of instances or watches.
struct InotifyCalls {
  std::function<int(int flags)> init;
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;

  /// The kernel's own calls.
  static InotifyCalls real();
};

/// Where the watch's warnings go: each a whole line without its end ("warning: …"). Called
/// from the watch's threads; must not wait long.
using WarningSink = std::function<void(const std::string& line)>;

/// The sink that prints each line on standard error.
WarningSink stderr_warning_sink();

/// The watch of the names that would redirect the host's git, in the protected git directories
/// a run holds open (never by path), on a thread that does nothing else: it reads its own
/// inotify events, and on a redirecting entry (one of `GitMetadataWatch::Directory::absent`, any
/// name but a sample in a set-aside repository's hooks, or another "hooks" in place of those)
/// created or moved in, it stops the sandbox's processes, moves the entry aside
/// (`move_planted_aside`) and says so, one warning per entry (ten named, then a count). A
/// directory inotify cannot watch (no instance, no watch left, a watch the kernel dropped) is
/// looked at every `WATCH_POLL_INTERVAL` instead, and only that one, said once in a warning
/// naming it and why; once the sandbox may run (`begin_run`), such a directory also stops the
/// sandbox. No index is read, no tree walked, no program started and no lock waited for on that
/// thread: whatever else the host does, a planted name is moved at once. Not to be moved.
class PlantedNameWatch {
 public:
  /// Watches `directories` (those with names to watch; each held open by the caller, who
  /// outlives this). A name already there is looked at once, before this returns. Whatever
  /// the watch needs while the sandbox runs (its thread, the descriptors that wake it) is
  /// taken here; without it, `begin_run` says why.
  PlantedNameWatch(const std::vector<const GitMetadataWatch::Directory*>& directories, SandboxStopper& stopper,
                   WarningSink warnings, const InotifyCalls& inotify = InotifyCalls::real(),
                   const ThreadStart& start_thread = kiv::start_thread);
  PlantedNameWatch(const PlantedNameWatch&) = delete;
  PlantedNameWatch& operator=(const PlantedNameWatch&) = delete;
  ~PlantedNameWatch();

  /// Called just before the sandbox starts: from then on, a directory that loses its watch or
  /// gets none stops the sandbox. Fails, and the sandbox must not start, when nothing would
  /// watch while it runs (no thread, no descriptor to wake or end it, a failure of the thread
  /// so far); the error reads after "kiv's warden could not watch the workspace's git
  /// directories: ".
  Result<void> begin_run();

  /// Starts watching the git directory `directory` (and, when given, its hooks directory
  /// `hooks`, where every name but a sample counts) of a repository about to be set aside:
  /// returns once its events are watched, before the caller moves anything there, so that what
  /// comes back after the move is seen. Both are held by the caller as long as this lives.
  void watch_set_aside(const GitMetadataWatch::Directory& directory, const GitMetadataWatch::Directory* hooks);

  /// Once the caller has set the repository of `watch_set_aside` aside: where the watch looks
  /// itself, it looks there from now on.
  void set_aside_done(const GitMetadataWatch::Directory& directory, const GitMetadataWatch::Directory* hooks);

  /// Whether the watch looks by itself at a directory instead of hearing from inotify.
  bool polling() const { return polled_ > 0; }

  /// Handles what arrived so far, ends the thread and waits for it, and says how many more
  /// entries were moved than were named. Harmless when repeated.
  void stop();

 private:
  struct Watched {
    const GitMetadataWatch::Directory* directory = nullptr;
    bool any_name = false;  ///< a set-aside repository's hooks: every name but a sample counts
    bool looked_at = true;  ///< looked at when polled or when events were lost
    bool polled = false;    ///< inotify does not watch it: looked at every `WATCH_POLL_INTERVAL`
    /// A set-aside git directory's hooks directory, held: any other "hooks" there is planted.
    const GitMetadataWatch::Directory* own_hooks = nullptr;
  };
  struct Handoff {
    const GitMetadataWatch::Directory* directory = nullptr;
    const GitMetadataWatch::Directory* hooks = nullptr;
    bool done = false;  ///< `set_aside_done` rather than `watch_set_aside`
  };

  bool watch_directory(std::size_t position);
  /// Looks at the directories at `positions` every poll interval from now on, and says so
  /// (why: `reason`); once the sandbox may run, stops it too.
  void poll_instead(const std::vector<std::size_t>& positions, const std::string& reason);
  void run();
  /// One wait and what it brought; true once the watch is to end.
  bool run_once(std::chrono::steady_clock::time_point& next_poll);
  /// The thread could not go on as it should (`what`): before the run that is a refusal
  /// (`begin_run`), during it a stop of the sandbox, said once.
  void failed(const std::string& what);
  void take_handoffs();
  void mark_taken(std::uint64_t count);
  void take_handoff(const Handoff& handoff);
  void read_events();
  void watch_dropped(int watch_descriptor);
  /// Whether `name` appearing in `watched` would redirect the host's git.
  bool redirects(const Watched& watched, const std::string& name) const;
  void look_at(const Watched& watched);
  void look_at_every_name();
  void look_at_polled();
  void handle(const GitMetadataWatch::Directory& directory, const std::string& name);
  void flush_count();

  SandboxStopper& stopper_;
  WarningSink warnings_;
  InotifyCalls inotify_calls_;
  /// Why there is no inotify instance, when there is none.
  std::string no_instance_;
  std::atomic<std::size_t> polled_ = 0;
  UniqueFd inotify_;
  std::optional<StopSignal> stop_;
  UniqueFd wake_;  ///< an eventfd: a handoff waits
  std::vector<Watched> watched_;
  /// The directory each watch descriptor stands for.
  std::vector<std::pair<int, std::size_t>> watches_;
  std::size_t warned_ = 0;
  std::size_t unwarned_ = 0;

  std::mutex handoff_mutex_;
  std::condition_variable handoff_taken_;
  std::vector<Handoff> handoffs_;
  std::uint64_t handed_ = 0;
  std::uint64_t taken_ = 0;
  /// Why nothing would watch while the sandbox runs; guarded by `handoff_mutex_`, as are the
  /// two below.
  std::optional<Error> setup_failure_;
  bool sandbox_may_run_ = false;
  bool said_failure_ = false;
  bool running_ = false;
  bool stopped_ = false;

  std::thread thread_;
};

}  // namespace kiv
