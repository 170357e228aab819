#pragma once

#include <sys/types.h>

#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// What a process's own status says of it, as one that counts on that process must know it.
enum class ProcessCondition {
  running,  ///< running or waiting, with no tracer attached
  stopped,  ///< stopped by a signal (SIGSTOP and the like): it does nothing until continued
  traced,   ///< a tracer (a debugger) is attached to it, stopped for it or not
  ended,    ///< a zombie, dying, or gone
};

/// The condition the text of "/proc/<pid>/status" gives: its "State:" line, and a "TracerPid:"
/// other than 0 for `traced`. A text without a state that reads is `ended`: only a process that
/// is gone leaves nothing to read.
ProcessCondition process_condition_of(std::string_view status);

/// A process's condition, looked at again and again through its own status file, held open.
/// For a child this process has not reaped: its id cannot be another process's meanwhile, and
/// once it is gone the held file reads nothing.
class ProcessConditionReader {
 public:
  /// Opens the status file of `pid`; fails with the operating system's reason.
  static Result<ProcessConditionReader> open(pid_t pid);

  /// The condition now: one read of the held file, which the kernel writes anew for each read.
  ProcessCondition read() const;

 private:
  explicit ProcessConditionReader(UniqueFd status) : status_(std::move(status)) {}

  UniqueFd status_;
};

}  // namespace kiv
