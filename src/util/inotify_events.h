#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace kiv {

/// One event as the kernel reported it; `name` is empty for an event about the watched
/// directory or file itself.
struct InotifyEvent {
  int watch = -1;
  std::uint32_t mask = 0;
  std::string_view name;
};

/// Reads the events waiting on the non-blocking inotify descriptor `fd` until none is left,
/// calling `each` for every one in order (`IN_Q_OVERFLOW` included: events were lost).
void read_inotify_events(int fd, const std::function<void(const InotifyEvent&)>& each);

}  // namespace kiv
