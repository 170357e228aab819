/*
 * Hands out one queued event per call and reads the terminal only when the queue is empty. One
 * read may yield several events or none, so reading repeats until something is queued.
 */
#include "terminal/event_reader.h"

#include <algorithm>

namespace kiv::terminal {

Result<Event> EventReader::next() {
  while (queued_.empty()) {
    std::optional<std::chrono::milliseconds> timeout;
    if (decoder_.pending())
      timeout = decoder_.in_paste() ? std::max(PASTE_IDLE_TIMEOUT, escape_timeout_) : escape_timeout_;
    auto input = terminal_.read(timeout);
    if (!input) return std::unexpected(input.error());
    if (input->resized) queued_.emplace_back(ResizeEvent{});
    std::vector<Event> events;
    if (!input->bytes.empty()) {
      events = decoder_.feed(input->bytes);
    } else if (!input->resized && decoder_.pending()) {
      // A resize without bytes does not end the kept sequence; only an empty read without a resize
      // does.
      events = decoder_.expire();
    }
    for (Event& event : events) queued_.push_back(std::move(event));
  }
  Event event = std::move(queued_.front());
  queued_.pop_front();
  return event;
}

}  // namespace kiv::terminal
