#include "util/sigpipe_blocked.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace kiv {

namespace {

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlocked::SigpipeBlocked() {
  const sigset_t pipe_only = sigpipe_only();
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
}

SigpipeBlocked::~SigpipeBlocked() {
  // The caller still reads errno of the write this guarded.
  const int saved_errno = errno;
  const sigset_t pipe_only = sigpipe_only();
  // A SIGPIPE that was already blocked before belongs to whoever blocked it.
  if (sigismember(&previous_, SIGPIPE) == 0) {
    timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved_errno;
}

}  // namespace kiv
