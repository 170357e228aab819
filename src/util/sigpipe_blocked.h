#pragma once

// Writes to a pipe whose reader has gone must fail with EPIPE, not end the program, whatever
// the process's SIGPIPE disposition is: the library is also used by programs (the tests) that
// keep the default.

#include <signal.h>

namespace kiv {

/// Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile is consumed
/// before the previous mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked();
  ~SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace kiv
