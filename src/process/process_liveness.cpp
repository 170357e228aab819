/*
 * Probes the id with signal 0, which delivers nothing; 0 and negative ids would address process
 * groups, so they never count as gone.
 */
#include "process/process_liveness.h"

#include <signal.h>

#include <cerrno>

namespace kiv {

bool process_gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace kiv
