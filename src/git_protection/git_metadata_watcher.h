#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "git_protection/git_metadata_mounts.h"
#include "git_protection/gitlink_watch.h"
#include "git_protection/planted_name_watch.h"
#include "git_protection/sandbox_stopper.h"
#include "util/entry_identity.h"
#include "util/error.h"
#include "util/socket_io.h"
#include "util/thread_start.h"
#include "util/unique_fd.h"
#include "util/warnings.h"

namespace kiv {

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

/// What else the watcher needs beside the protected directories.
struct GitMetadataWatcherOptions {
  /// Where its warnings go; standard error when not given.
  WarningSink warnings;
  /// How the gitlink watch reads an index; the real reader when not given.
  IndexReader read_index;
  GitlinkBounds bounds;
  /// Where each ".git" file or link known from before the run led then (`known_pointer_digests`).
  std::map<FileKey, std::string> known_pointers;
  /// How the watcher starts its threads; the system's way when not given.
  ThreadStart start_thread;
  /// Where the indexes the gitlink watch refuses are noted (`GitlinkWatch::Owner::journal`),
  /// outliving the watcher; none: in the watch's memory only.
  IndexRepairJournal* journal = nullptr;
  /// Told of each git directory the watch is about to set aside, before anything is moved, so
  /// that a record of it outlives the watch; nothing is told when empty.
  std::function<void(const std::filesystem::path& git_directory)> setting_aside;
};

/// Watches the protected git directories of a run while its sandbox runs, through the
/// descriptors the plan holds (never by path), on two threads of its own. One moves planted
/// names (`PlantedNameWatch`) and does nothing else. The other, with `index`, follows the places
/// the host's git enters through gitlinks (`GitlinkWatch`): a repository that appears at one
/// during the run is set aside at once and handed to the first to watch from then on as a
/// protected one; `known` are the git directories that existed before the run (left as they
/// are), `run_started` when the census before it was taken. The gitlink thread waits on its own
/// events and on a clock only while an index may be written in place or a place could not be
/// watched. Either thread stops the sandbox through `stop_sandbox`; podman's stop runs on a
/// thread of its own. A place inotify cannot watch is looked at on a clock, and said once.
/// Every thread and descriptor the watch needs while the sandbox runs is taken before it
/// starts: without one, `setup_failure` says why and the sandbox must not start.
class GitMetadataWatcher {
 public:
  GitMetadataWatcher(std::shared_ptr<const GitMetadataWatch> watch, SandboxStop stop_sandbox,
                     InotifyCalls inotify = InotifyCalls::real(), std::optional<WorkTreeIndex> index = std::nullopt,
                     std::set<FileKey> known = {}, FileTime run_started = FileTime::now(),
                     GitMetadataWatcherOptions options = {});
  GitMetadataWatcher(const GitMetadataWatcher&) = delete;
  GitMetadataWatcher& operator=(const GitMetadataWatcher&) = delete;
  ~GitMetadataWatcher();

  /// Why nothing would watch while the sandbox runs (a thread or a descriptor the watch needs
  /// could not be had), read after "kiv's warden could not watch the workspace's git
  /// directories: "; the sandbox must not start. Nothing when the watch runs: from then on, a
  /// watch lost stops the sandbox or is replaced by a look on a clock.
  const std::optional<Error>& setup_failure() const { return setup_failure_; }

  /// Handles what arrived so far, ends both threads and waits for them and for podman's stop.
  /// Harmless when repeated.
  void stop();

  /// Whether the watcher looks by itself instead of hearing from inotify.
  bool polling() const { return names_ && names_->polling(); }

  /// Whether the sandbox was asked to stop.
  bool stopped_sandbox() const { return stopper_.asked(); }

  /// The git directories set aside at gitlink places while the sandbox ran, each named in a
  /// warning then; once stopped.
  std::vector<std::filesystem::path> set_aside() const;

  /// The notes of the indexes refused while the sandbox ran, not yet said; once stopped.
  std::vector<IndexRepairRecord> index_repairs() const;

 private:
  void run_gitlinks();
  /// One wait of the gitlink thread and the look it brings; true once the watch is to end.
  bool run_gitlinks_once();
  bool read_gitlink_events();
  int add_gitlink_watch(int fd, std::uint32_t mask);

  std::shared_ptr<const GitMetadataWatch> watch_;
  WarningSink warnings_;
  SandboxStopper stopper_;
  InotifyCalls inotify_calls_;
  std::optional<PlantedNameWatch> names_;
  UniqueFd gitlink_inotify_;
  std::optional<StopSignal> gitlink_stop_;
  std::optional<GitlinkWatch> gitlinks_;
  std::thread gitlink_thread_;
  bool lost_events_ = false;     ///< the gitlink thread's inotify queue overflowed
  bool gitlink_failed_ = false;  ///< the gitlink thread failed and said so
  std::optional<Error> setup_failure_;
  bool stopped_ = false;
};

}  // namespace kiv
