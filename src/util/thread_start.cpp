/*
 * Turns the `std::system_error` thrown when a thread cannot start into an error result with the
 * system's code.
 */
#include "util/thread_start.h"

#include <system_error>

namespace kiv {

Result<std::thread> start_thread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& error) {
    return std::unexpected(Error(os_error_text(error.code().value()), error.code().value()));
  }
}

}  // namespace kiv
