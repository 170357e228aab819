#include "util/inotify_events.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

/// Room for many events per read: a burst of renames in a watched directory comes at once.
constexpr std::size_t EVENT_BUFFER_BYTES = 64 * 1024;

}  // namespace

void read_inotify_events(int fd, const std::function<void(const InotifyEvent&)>& each) {
  alignas(inotify_event) char buffer[EVENT_BUFFER_BYTES];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      each(InotifyEvent{event.wd, event.mask, std::string_view(name, event.len == 0 ? 0 : strnlen(name, event.len))});
    }
  }
}

}  // namespace kiv
