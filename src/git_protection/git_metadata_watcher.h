#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "git_protection/git_metadata_mounts.h"
#include "git_protection/gitlink_watch.h"
#include "util/entry_identity.h"
#include "util/error.h"
#include "util/socket_io.h"
#include "util/unique_fd.h"

namespace kiv {

/// How often the watcher looks at the watched names itself when inotify cannot be had: well
/// within the 20 ms a planted name may stay unseen.
inline constexpr std::chrono::milliseconds WATCH_POLL_INTERVAL{10};

/// Moves the entry `name` of the open directory `directory_fd` aside with one rename
/// (`move_aside`), to "<name>.kiv-quarantined-<n>" with the first free n (a random n once 16
/// are taken), never replacing anything and never following a link: a planted tree of any
/// size is out of git's way at once. Returns the new name, nothing when `name` is not there;
/// fails with the operating system's reason.
Result<std::optional<std::string>> move_planted_aside(int directory_fd, const std::string& name);

/// The warning about the redirecting entry `path` the sandbox created: moved aside to
/// `moved_to`, or, with `failure`, left because it could not be; and whether the sandbox was
/// stopped.
std::string moved_redirect_warning(const std::filesystem::path& path, const std::optional<std::string>& moved_to,
                                   const Error* failure, bool stopped);

/// The name before the process id of the record of a run's protected git directories, for
/// the after-death removal of a killed run (`move_recorded_redirects_aside`).
inline constexpr std::string_view GIT_REDIRECT_RECORD_PREFIX = "kiv-git-redirects.";

/// The record of the directories `watch` protects: for each, its identity, the redirecting
/// names it lacked and its path.
std::string git_redirect_record(const GitMetadataWatch& watch);

/// Once a killed run's container is gone: in each directory of `record` (opened by its path
/// without following a link at its end, and taken only when it is still the directory the run
/// held), every redirecting name that appeared is moved aside (`move_planted_aside`). Returns
/// the warnings; a record that does not read gives one too.
Warnings move_recorded_redirects_aside(std::string_view record);

/// What the watcher does to a sandbox that planted a redirect.
struct SandboxStop {
  /// Ends the sandbox's processes at once (`kill_container_processes`), on the watcher's
  /// thread; asked again with each planted entry until it succeeds.
  std::function<Result<void>()> processes;
  /// Has podman stop the container, once, on a thread of its own: podman takes seconds, and
  /// the watcher reads on meanwhile. Its failure is said only when `processes` failed too.
  std::function<Result<void>()> container;
};

/// The inotify calls the watcher makes, replaceable in tests to run out of instances or
/// watches.
struct InotifyCalls {
  std::function<int(int flags)> init;
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;

  /// The kernel's own calls.
  static InotifyCalls real();
};

/// Watches the protected git directories of a run while its sandbox runs, through the
/// descriptors the plan holds (never by path), on one thread of its own. On a redirecting
/// entry (one of `GitMetadataWatch::Directory::absent`) created or moved into one where it
/// was absent, it first stops the sandbox's processes (`SandboxStop::processes`), then moves
/// the entry aside (`move_planted_aside`: nothing is deleted on this thread), has podman stop
/// the container on another thread, and prints one warning per entry on standard error. It
/// reads on until `stop`, which the run calls once the container has ended. Where inotify
/// cannot be had (instances or watches used up, or another failure), it says so and which
/// limit was reached, and looks at every watched name through the held descriptors each
/// `WATCH_POLL_INTERVAL` instead: it never runs blind.
/// With `index`, it also follows the places the host's git enters through gitlinks
/// (`GitlinkWatch`): a repository that appears at one during the run is set aside at once and
/// watched from then on as a protected one; `known` are the git directories that existed
/// before the run (left as they are), `run_started` when the census before it was taken.
class GitMetadataWatcher {
 public:
  GitMetadataWatcher(std::shared_ptr<const GitMetadataWatch> watch, SandboxStop stop_sandbox,
                     InotifyCalls inotify = InotifyCalls::real(), std::optional<WorkTreeIndex> index = std::nullopt,
                     std::set<FileKey> known = {}, FileTime run_started = FileTime::now());
  GitMetadataWatcher(const GitMetadataWatcher&) = delete;
  GitMetadataWatcher& operator=(const GitMetadataWatcher&) = delete;
  ~GitMetadataWatcher();

  /// Handles what arrived so far, ends the thread and waits for it and for podman's stop.
  /// Harmless when repeated.
  void stop();

  /// Whether the watcher looks by itself instead of hearing from inotify.
  bool polling() const { return polling_; }

  /// The git directories set aside at gitlink places while the sandbox ran, each named in a
  /// warning then; once stopped.
  std::vector<std::filesystem::path> set_aside() const;

 private:
  void start_inotify(const InotifyCalls& inotify);
  void run();
  /// Handles the events that arrived; whether one concerned the gitlinks.
  bool read_events();
  void look_at_every_name();
  void handle(const GitMetadataWatch::Directory& directory, const std::string& name);
  void stop_the_sandbox();
  bool watch_directory(const GitMetadataWatch::Directory& directory);
  int add_gitlink_watch(int fd);
  void remove_gitlink_watch(int watch_descriptor);
  void watch_set_aside(GitMetadataWatch::Directory& directory, GitMetadataWatch::Directory* hooks);
  /// How long `run` may wait for an event before it looks itself.
  int poll_timeout() const;
  void look_at_gitlinks_when_due(bool event_said);

  std::shared_ptr<const GitMetadataWatch> watch_;
  SandboxStop stop_sandbox_;
  bool processes_stopped_ = false;
  std::optional<Error> processes_not_stopped_;
  std::thread container_stop_;
  std::optional<Error> container_not_stopped_;  ///< written by `container_stop_`, read after its join
  bool polling_ = false;
  std::size_t warned_ = 0;
  std::size_t unwarned_ = 0;
  UniqueFd inotify_;
  std::vector<const GitMetadataWatch::Directory*> watched_;
  /// The directory of `watch_` each watch descriptor stands for, by position.
  std::vector<std::pair<int, const GitMetadataWatch::Directory*>> watches_;
  std::optional<StopSignal> stop_;
  InotifyCalls inotify_calls_;
  std::optional<GitlinkWatch> gitlinks_;
  /// Hooks directories of repositories set aside during the run: every name but a sample counts.
  std::vector<const GitMetadataWatch::Directory*> any_name_;
  std::thread thread_;
};

}  // namespace kiv
