#pragma once

#include <sys/types.h>

namespace kiv {

/// Whether no process `pid` exists any more. A process this user may not signal still
/// exists: only "no such process" counts as gone, so a live process is never taken for dead.
bool process_gone(pid_t pid);

}  // namespace kiv
