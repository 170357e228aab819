/*
 * Holds the process-wide pair of atomics through which a wait on any thread learns of a noted
 * signal. The function pointer doubles as the switch: while it is null, no signal is pending and
 * no descriptor is handed out.
 */
#include "process/interruptible_waits.h"

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace kiv {

namespace {

std::atomic<int (*)()> noted_requests{nullptr};
std::atomic<int> wake_descriptor{-1};

}  // namespace

InterruptibleWaits::InterruptibleWaits(TerminationRequests requests) {
  // Stored before the function pointer, so a thread that sees waits switched on finds this
  // descriptor, not -1.
  wake_descriptor.store(requests.wake_descriptor);
  noted_requests.store(requests.noted);
}

InterruptibleWaits::~InterruptibleWaits() { end_interruptible_waits(); }

void end_interruptible_waits() {
  noted_requests.store(nullptr);
  wake_descriptor.store(-1);
}

int pending_interruption() {
  int (*noted)() = noted_requests.load();
  return noted == nullptr ? 0 : noted();
}

int interruption_wake_descriptor() { return noted_requests.load() == nullptr ? -1 : wake_descriptor.load(); }

Error interruption_error(int signal_number) {
  return Error(fmt::format("interrupted by signal {}", signal_number), EINTR);
}

bool is_interruption(const Error& error) { return error.os_code == EINTR; }

}  // namespace kiv
