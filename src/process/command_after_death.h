#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process/child_process.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// When the command of a `CommandAfterDeath` starts.
enum class AfterDeathStart {
  /// Once this process has ended: a small shell waits for that and then runs the command, its
  /// standard input on /dev/null. For any program.
  after_death,
  /// At once, for a program made to wait itself (`wait_until_owner_ended` on its standard
  /// input): nothing is left to load or start at the moment of this process's death, so the
  /// command acts within moments of it.
  ahead,
};

/// A command that runs once this process has ended, however it ended (SIGKILL included), and
/// never when the guard is dropped first. It is for clean-ups that must not depend on this
/// process living to do them: a container that outlives a killed run, say.
///
/// The watcher, started in a session of its own so that the terminal's signals do not reach
/// it, holds nothing but its standard streams: the read end of a pipe whose write end only
/// this process holds, and /dev/null. The pipe ends only when this process has ended. The
/// watcher is a small shell that then runs the command with its standard streams on
/// /dev/null, or the command itself started ahead (`AfterDeathStart`); either way it has the
/// environment of this process. Dropping the guard kills the watcher and reaps it.
class CommandAfterDeath {
 public:
  /// Starts the watcher for `argv` (the program looked up on PATH when it has no '/'). The
  /// descriptors `held` reach it as 3, 4, …: it holds them open until it ends. Fails with the
  /// operating system's reason, ENOENT when the program is not found.
  static Result<CommandAfterDeath> arm(const std::vector<std::string>& argv,
                                       AfterDeathStart start = AfterDeathStart::after_death,
                                       const std::vector<int>& held = {});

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

/// `fd` moved to the highest free descriptor up to 1023 that this process's limit allows
/// (where none is free, `fd` as it is). The descriptors of a process that dies are released
/// highest first: whoever waits for the end of this one hears of the death before anything else
/// this process held open ends (a sandbox's connection to one of its sockets, say).
UniqueFd raise_descriptor(UniqueFd fd);

/// For a command started ahead (`AfterDeathStart::ahead`): returns once the process that armed
/// it has ended, that is once `fd` (its standard input, the pipe) ends. Whatever is written
/// there is read and ignored; a descriptor that cannot be read counts as ended, so the command
/// run by hand, or with its input on /dev/null, goes on at once. Meanwhile `prepare`, when
/// given, is called every `interval` until it says it is done: for what can be made ready
/// ahead of the moment it is needed.
void wait_until_owner_ended(int fd = 0, const std::function<bool()>& prepare = {},
                            std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace kiv
