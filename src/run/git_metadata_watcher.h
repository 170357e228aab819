#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plan/git_metadata_mounts.h"
#include "util/error.h"
#include "util/socket_io.h"
#include "util/unique_fd.h"

namespace kiv {

/// Watches the protected git directories of a run while its sandbox runs, through the
/// descriptors the plan holds (never by path), on one thread of its own: a redirecting file
/// (one of `GitMetadataWatch::Directory::absent`) created or moved into one where it was
/// absent is removed at once (never through a link), the sandbox is stopped with
/// `stop_sandbox` (nothing legitimate writes such a file; asked again with each such file
/// until it succeeds), and one warning per file is printed on standard error. A
/// directory that cannot be watched is named in a warning when the watcher starts; the look
/// after the run (`GitMetadataWatch::after_run`) still finds what it missed. The thread runs
/// from construction until `stop` or the watcher's end.
class GitMetadataWatcher {
 public:
  using StopSandbox = std::function<Result<void>()>;

  GitMetadataWatcher(std::shared_ptr<const GitMetadataWatch> watch, StopSandbox stop_sandbox);
  GitMetadataWatcher(const GitMetadataWatcher&) = delete;
  GitMetadataWatcher& operator=(const GitMetadataWatcher&) = delete;
  ~GitMetadataWatcher();

  /// Handles what arrived so far, ends the thread and waits for it. Harmless when repeated.
  void stop();

 private:
  void run();
  void read_events();
  void handle(const GitMetadataWatch::Directory& directory, const std::string& name);

  std::shared_ptr<const GitMetadataWatch> watch_;
  StopSandbox stop_sandbox_;
  bool sandbox_stopped_ = false;
  UniqueFd inotify_;
  /// The directory of `watch_` each watch descriptor stands for, by position.
  std::vector<std::pair<int, const GitMetadataWatch::Directory*>> watches_;
  std::optional<StopSignal> stop_;
  std::thread thread_;
};

}  // namespace kiv
