#pragma once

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
#include "util/socket_io.h"
#include "util/unique_fd.h"

namespace kiv {

/// How often the watch looks at the watched names itself when inotify cannot be had: well
/// within the 20 ms a planted name may stay unseen.
inline constexpr std::chrono::milliseconds WATCH_POLL_INTERVAL{10};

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
/// inotify events (or, where inotify cannot be had, looks every `WATCH_POLL_INTERVAL`), and on
/// a redirecting entry (one of `GitMetadataWatch::Directory::absent`, or any name but a sample
/// in a set-aside repository's hooks) created or moved in, it stops the sandbox's processes,
/// moves the entry aside (`move_planted_aside`) and says so, one warning per entry (ten named,
/// then a count). No index is read, no tree walked, no program started and no lock waited for
/// on that thread: whatever else the host does, a planted name is moved at once. Not to be
/// moved.
class PlantedNameWatch {
 public:
  /// Watches `directories` (those with names to watch; each held open by the caller, who
  /// outlives this). Says on `warnings` when it must look itself, and which limit was reached.
  /// A name already there is looked at once, before this returns.
  PlantedNameWatch(const std::vector<const GitMetadataWatch::Directory*>& directories, SandboxStopper& stopper,
                   WarningSink warnings, const InotifyCalls& inotify = InotifyCalls::real());
  PlantedNameWatch(const PlantedNameWatch&) = delete;
  PlantedNameWatch& operator=(const PlantedNameWatch&) = delete;
  ~PlantedNameWatch();

  /// Starts watching the git directory `directory` (and, when given, its hooks directory
  /// `hooks`, where every name but a sample counts) of a repository about to be set aside:
  /// returns once its events are watched, before the caller moves anything there, so that what
  /// comes back after the move is seen. Both are held by the caller as long as this lives.
  void watch_set_aside(const GitMetadataWatch::Directory& directory, const GitMetadataWatch::Directory* hooks);

  /// Once the caller has set the repository of `watch_set_aside` aside: where the watch looks
  /// itself, it looks there from now on.
  void set_aside_done(const GitMetadataWatch::Directory& directory, const GitMetadataWatch::Directory* hooks);

  /// Whether the watch looks by itself instead of hearing from inotify.
  bool polling() const { return polling_; }

  /// Handles what arrived so far, ends the thread and waits for it, and says how many more
  /// entries were moved than were named. Harmless when repeated.
  void stop();

 private:
  struct Watched {
    const GitMetadataWatch::Directory* directory = nullptr;
    bool any_name = false;  ///< a set-aside repository's hooks: every name but a sample counts
    bool looked_at = true;  ///< looked at when the watch polls
  };
  struct Handoff {
    const GitMetadataWatch::Directory* directory = nullptr;
    const GitMetadataWatch::Directory* hooks = nullptr;
    bool done = false;  ///< `set_aside_done` rather than `watch_set_aside`
  };

  void fall_back_to_polling(int error_number, bool adding_watch);
  bool watch_directory(const GitMetadataWatch::Directory& directory);
  void run();
  void take_handoffs();
  void read_events();
  void look_at_every_name();
  void handle(const GitMetadataWatch::Directory& directory, const std::string& name);
  void flush_count();

  SandboxStopper& stopper_;
  WarningSink warnings_;
  InotifyCalls inotify_calls_;
  bool polling_ = false;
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
  bool running_ = false;
  bool stopped_ = false;

  std::thread thread_;
};

}  // namespace kiv
