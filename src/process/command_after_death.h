#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process/child_process.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// A command that runs once this process has ended, however it ended (SIGKILL included), and
/// never when the guard is dropped first. It is for clean-ups that must not depend on this
/// process living to do them: a container that outlives a killed run, say.
///
/// The watcher is a small shell, started in a session of its own so that the terminal's
/// signals do not reach it, that holds nothing but its standard streams: the read end of a
/// pipe whose write end only this process holds, and /dev/null. When the pipe ends, the
/// shell runs the command with its standard streams on /dev/null and the environment of this
/// process. Dropping the guard kills the watcher and reaps it.
class CommandAfterDeath {
 public:
  /// Starts the watcher for `argv` (the program looked up on PATH when it has no '/'). Fails
  /// with the operating system's reason, ENOENT when the program is not found.
  static Result<CommandAfterDeath> arm(const std::vector<std::string>& argv);

  CommandAfterDeath() = default;
  CommandAfterDeath(CommandAfterDeath&& other) noexcept;
  CommandAfterDeath& operator=(CommandAfterDeath&& other) noexcept;
  CommandAfterDeath(const CommandAfterDeath&) = delete;
  CommandAfterDeath& operator=(const CommandAfterDeath&) = delete;
  ~CommandAfterDeath();

  /// The watcher's process id; -1 when nothing is armed.
  pid_t watcher() const { return watcher_ ? watcher_->pid() : -1; }

  /// Kills the watcher without running the command.
  void disarm();

 private:
  std::optional<Child> watcher_;
  UniqueFd alive_;  ///< the pipe's write end: its end is the signal
};

}  // namespace kiv
